// The out-of-distribution detector's decision in the generated C: beside the network, a C
// function takes the binary classifiers' scores of one sample (network outputs 1.., output 0 is
// the main model's) and tells whether their highest is above the threshold the run chose, as the
// reference decision does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "passes/backend/c_writers/c_writer.hpp"

namespace corvane {

namespace ood {

// "<name>_ood.h" and "<name>_ood.c" for a detector of `classifiers` float32 scores and
// `threshold`: texts in file order.
std::vector<std::string> decision_c_sources(const std::string& name, std::size_t classifiers, double threshold);

}  // namespace ood

class OODEvaluation final : public CWriter {
public:
    OODEvaluation() : CWriter(AIPassType::OOD_EVALUATION) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
