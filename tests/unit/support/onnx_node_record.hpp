// A hand-built node record of an ONNX import call, as the importer fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace corvane::testing_support {

// Collects one node's attributes, opset, input names and shapes, then packs them into the nested
// map an import call takes. with() replaces an attribute of the same name and returns the record
// itself, so calls can be chained up to value() in one expression.
struct OnnxNodeRecord {
    ValueMap attr;
    std::int64_t opset = 13;
    std::vector<std::string> inputs = {"x"};
    std::vector<std::optional<std::vector<std::int64_t>>> shapes;

    OnnxNodeRecord& with(const std::string& name, Value v) {
        attr.insert_or_assign(name, std::move(v));
        return *this;
    }
    // Packs copies of the members, so the record can be changed and packed again.
    Value value() const {
        ValueMap info;
        info.insert_or_assign("attr", Value(attr));
        ValueMap opsets;
        opsets.insert_or_assign("", Value(opset));
        info.insert_or_assign("model_opsets", Value(std::move(opsets)));
        ValueList names, in_shapes;
        for (const auto& n : inputs) names.emplace_back(n);
        // A missing shape becomes a default Value, which keeps later shapes at their positions.
        for (const auto& s : shapes) in_shapes.push_back(s ? Value(*s) : Value());
        info.insert_or_assign("input_layers", Value(std::move(names)));
        info.insert_or_assign("inp_shapes", Value(std::move(in_shapes)));
        info.insert_or_assign("output_tensors", Value(ValueMap{}));
        info.insert_or_assign("model_inputs", Value(ValueList{Value("x")}));
        info.insert_or_assign("model_outputs", Value(ValueList{Value("y")}));
        return Value(std::move(info));
    }
};

}  // namespace corvane::testing_support
