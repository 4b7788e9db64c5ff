// The out-of-distribution detector's decision in the generated C: beside the network, a C
// function takes the binary classifiers' scores of one sample (network outputs 1.., output 0 is
// the main model's) and tells whether their highest is above the threshold the run chose, as the
// reference decision does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "passes/backend/c_writers/c_writer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace ood {

// How the network writes one classifier's score: float32, or the codes of an 8-bit quantised
// tensor whose real value is (code - zero) * scale (scale as the C float literal the network's
// tensor uses).
struct ScoreFormat {
    enum Kind { FLOAT32, INT8, UINT8 } kind = FLOAT32;
    std::string scale;  // e.g. "0.00390625f"
    int zero = 0;
};

// "<name>_ood.h" and "<name>_ood.c" for a detector of `classifiers` float32 scores and
// `threshold`: texts in file order. With `formats` (one per classifier) holding a quantised
// one, the function takes untyped pointers and dequantises each code in float32 first.
std::vector<std::string> decision_c_sources(const std::string& name, std::size_t classifiers,
                                            double threshold,
                                            const std::vector<ScoreFormat>& formats = {});

// The decisions of the generated C function `ai_<name>_ood_decision` (in `<name>_ood.c` of
// `dir`, its header beside it) on the classifiers' scores: `scores[k]` is classifier k's output,
// samples first, whose first value per sample is its score. The function is built with the host
// compiler in `build_dir` and run once over every sample. Returns (samples, 1) bool.
// RuntimeError naming the file when it cannot be built or run; ValDataError for scores that are
// not one float32 (or, for a quantised classifier, int8/uint8) value or more per sample.
NdArray c_decisions(const std::filesystem::path& dir, const std::string& name,
                    const std::vector<NdArray>& scores, const std::filesystem::path& build_dir);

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
