#pragma once

#include "core/exceptions.hpp"

namespace corvane {

// A stop caused by what the run asks for (an option, a target, the host), not by the model: the
// driver leaves its text as it is instead of naming the model file in it. Its kind stays
// NotImplementedError, so callers and reports that look at the kind see no difference.
class OptionNotImplementedError : public NotImplementedError {
public:
    using NotImplementedError::NotImplementedError;
};

}  // namespace corvane
