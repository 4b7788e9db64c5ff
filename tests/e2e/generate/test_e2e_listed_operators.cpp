// Every TFLite operator `corvane supported-ops` lists must go through `corvane generate`: users
// plan their models by that list. Each listed operator must be in a glow model that the glow test
// requires to give its recorded outputs under both interfaces, or in a one-operator model that
// the one-operator test checks against numpy, or be named below with the reason it is shown
// elsewhere; a newly listed operator without either fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/operator_models.hpp"
#include "e2e/run_program.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

std::vector<std::string> listed_tflite_operators() {
    const auto r =
        corvane::testing_support::run_program(CORVANE_PROGRAM, {"supported-ops", "-t", "tflite"});
    std::vector<std::string> names;
    const auto found = r.out.find("operators found");
    if (r.status != 0 || found == std::string::npos) return names;
    std::istringstream in(r.out.substr(r.out.find('\n', found) + 1));
    std::string line;
    while (std::getline(in, line) && line.rfind("elapsed time", 0) != 0) {
        std::istringstream items(line);
        std::string item;
        while (std::getline(items, item, ',')) {
            const auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
            if (b != std::string::npos) names.push_back(item.substr(b, e - b + 1));
        }
    }
    return names;
}

// Listed operators shown by other tests, each with where.
const std::map<std::string, std::string> kShownElsewhere = {
    {"FULLY_CONNECTED",
     "the reference-data models (hello_world, magic_wand, tinymaix); the glow model has a "
     "batch of 2, which generate refuses by name (the network computes one sample a run)"},
    {"DEQUANTIZE", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"QUANTIZE", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"BATCH_MATMUL", "no shared model holds one; Gemm's tests"},
    {"EXPAND_DIMS", "no shared model holds one; the reshape layer's tests"},
    {"SQUEEZE", "no shared model holds one; the reshape layer's tests"},
    {"PADV2", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"SPACE_TO_BATCH_ND", "the shared glow model has a batch of 2 (refused by name); ConvPadForms (around a dilated convolution)"},
    {"BATCH_TO_SPACE_ND", "the shared glow model has a batch of 8 (refused by name); ConvPadForms (around a dilated convolution)"},
    {"FlexErf", "a custom operator with flexbuffer options; the non-linearity tests"},
    {"SUM", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_MAX", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_MIN", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_PROD", "no shared model holds one; GenerateInt8Operators2 (float against the framework's arithmetic)"},
    {"MIRROR_PAD", "no shared model holds one; MirrorPadModels (int8 and float against numpy.pad)"},
    {"REDUCE_ANY", "no shared model holds one; ReduceAnyModels (bool against numpy.any)"},
    {"UNIDIRECTIONAL_SEQUENCE_LSTM", "the trained_lstm reference models; LstmGenerate (one-operator models against "
                                     "numpy and TFLite Micro)"},
    {"LSTM", "the LSTM class's operator, refused by name (the non-sequence kind): LstmGenerate's refusals"},
    {"TRANSPOSE_CONV",
     "no shared model holds one; TransposeConvModels (float against numpy's scatter form, int8 against TFLite Micro's "
     "bytes)"},
    {"BROADCAST_TO", "no shared model holds one; TileModels (int8 and float against numpy.broadcast_to)"},
    {"BROADCAST_ARGS", "no shared model holds one; TileModels (folded into a BROADCAST_TO's target shape)"},
    {"REVERSE_V2", "no shared model holds one; TileModels (int8 and float against numpy.flip)"},
    {"SHAPE", "no shared model holds one; TileModels (folded into a RESHAPE's target shape)"},
    {"GATHER_ND", "the shared glow model has a batch of 2 (refused by name); GatherModels (one-operator models against "
                  "numpy and TFLite Micro)"},
    {"SCATTER_ND", "no shared model holds one; GatherModels (one-operator models against numpy's add.at)"},
    {"TOPK_V2", "no shared model holds one; TopKModels (float, int8 and uint8 against numpy's stable sort)"},
    {"SPLIT_V", "no shared model holds one; SplitModels (float and int8 against numpy.split)"},
};

}  // namespace

TEST(ListedOperators, EveryListedTfliteOperatorHasAModelThatGenerates) {
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow)) GTEST_SKIP() << "no shared glow models";
    const auto listed = listed_tflite_operators();
    ASSERT_FALSE(listed.empty());

    std::set<std::string> shown;
    for (const auto& name : operator_models::kGlowPassing) {
        const tflmin::Model m = tflmin::Model::load((glow / (name + ".tflite")).string());
        for (const auto& op : m.operators)
            if (op.builtin >= 0)
                shown.insert(corvane::tflite::EnumNameBuiltinOperator(
                    static_cast<corvane::tflite::BuiltinOperator>(op.builtin)));
    }
    for (const auto& o : operator_models::kOneOperators) shown.insert(o.code);

    for (const auto& name : listed)
        EXPECT_TRUE(shown.count(name) || kShownElsewhere.count(name))
            << name << " is listed, but no model of the generate tests holds it";
    for (const auto& [name, where] : kShownElsewhere) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
            << name << " is no longer listed";
        EXPECT_FALSE(shown.count(name)) << name << " has a model here now: drop its line";
    }
}
