// The verdict of `validate`: the final error of the run (the comparison with the user's reference
// when there is one, else with the original model; integer steps for integer outputs, else the L2
// relative error) held against "validate.expected_error"; above it the command fails (status 1).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "passes/ai_pass.hpp"
#include "irs/base/context.hpp"

namespace corvane {

class ValidationSuccessChecker final : public AIPass {
public:
    ValidationSuccessChecker() : AIPass(AIPassType::VALIDATION_SUCCESS_CHECKER) {}

    // The threshold the option gives: a number, or numbers joined by '|' or '_' (the largest
    // counts); nullopt when the option is unset. ValParamError for anything else.
    static std::optional<double> expected_error(const OptionValue& option);
    static constexpr double kDefaultLsb = 1.0;
    static constexpr double kDefaultL2r = 0.01;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    // A reference output that moves beyond a bound when the inputs move by one float32 step.
    struct IllConditioned {
        std::size_t index;
        double l2r, max_abs;
    };
    std::vector<IllConditioned> ill_conditioned_outputs(double bound);
};

// Prints the metrics summary of the report (one row per output and comparison) to the log.
class ResultsPrinter final : public AIPass {
public:
    ResultsPrinter() : AIPass(AIPassType::RESULTS_PRINTER) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
