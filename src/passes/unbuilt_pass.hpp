// A pass class whose work is not built yet: it runs when the loop reaches it and fails with
// NotImplementedError naming the feature it serves (the NPU flow, the MPU family, ...), so the
// command ends with "NOT IMPLEMENTED: <what the user asked for>".
#pragma once

#include <string_view>

#include "passes/ai_pass.hpp"

namespace corvane {

class UnbuiltPass : public AIPass {
public:
    std::string_view class_name() const { return class_name_; }

protected:
    UnbuiltPass(AIPassType this_type, std::string_view class_name, bool singleton)
        : AIPass(this_type), class_name_(class_name), singleton_(singleton) {}

    bool _is_singleton() const override { return singleton_; }
    AIPassOutcome _exec() override;

private:
    std::string_view class_name_;
    bool singleton_;
};

// Declares `class Name` as an unbuilt pass of kind `Kind`.
#define CORVANE_DECLARE_UNBUILT_PASS(Name, Kind, Singleton)                    \
    class Name final : public UnbuiltPass {                                    \
    public:                                                                    \
        Name() : UnbuiltPass(AIPassType::Kind, #Name, Singleton) {}            \
    };

}  // namespace corvane
