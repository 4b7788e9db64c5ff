// The attributes a built layer class needs at construction, for the tests that build one layer
// of every class from an otherwise empty description. A class without mandatory attributes
// needs none (null).
#pragma once

#include <memory>
#include <string>

#include "irs/objects/value.hpp"

namespace corvane::testing_support {

inline ValueMapPtr sample_attributes(const std::string& class_name) {
    if (class_name == "Dense")
        return std::make_shared<ValueMap>(ValueMap{{"num_units", Value(2)}, {"use_bias", Value(false)}});
    if (class_name == "Gemm")
        return std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                   {"beta", Value(1.0)},
                                                   {"transa", Value(0)},
                                                   {"transb", Value(0)},
                                                   {"transout", Value(false)},
                                                   {"keep_num_dims", Value(true)}});
    return nullptr;
}

}  // namespace corvane::testing_support
