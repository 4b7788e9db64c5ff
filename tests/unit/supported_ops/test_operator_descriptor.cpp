#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "irs/objects/operator_descriptor.hpp"

namespace corvane {
namespace {

using Lines = std::vector<std::string>;

TEST(OperatorDescriptor, LinesOfTheDescription) {
    struct Case {
        const char* what;
        std::function<void(OperatorDescriptor&)> fill;
        Lines desc;
        std::string data_types;
    };
    const std::vector<Case> cases = {
        {"fresh", [](OperatorDescriptor&) {}, {"- input data types: float32", "- output data types: float32"}, "float32"},
        {"duplicates dropped only in data_types, lists shown whole",
         [](OperatorDescriptor& d) {
             d.set_input_data_types(Lines{"int8", "float32"});
             d.set_output_data_types(Lines{"float32", "int8", "uint8"});
         },
         {"- input data types: int8, float32", "- output data types: float32, int8, uint8"},
         "int8, float32, uint8"},
        {"no types at all",
         [](OperatorDescriptor& d) { d.set_input_data_types(Lines{}); },
         {"- input data types: ", "- output data types: "},
         ""},
        {"a list setter replaces, add_notes appends; one text is a list of one",
         [](OperatorDescriptor& d) {
             d.set_input_data_types("int8");
             d.set_input_data_types("uint8");
             d.add_notes("first");
             d.add_notes(Lines{"second"});
         },
         {"- input data types: uint8", "- output data types: uint8", " ", "Specific constraints/recommendations:", " ",
          "- first", "- second"},
         "uint8"},
        {"description without category, schemes known and unknown",
         [](OperatorDescriptor& d) {
             d.set_description("Does it");
             d.set_integer_schemes(Lines{"SSSA", "sssa_ch"});
         },
         {"Does it", " ", "- input data types: float32", "- output data types: float32",
          "- integer schemes: weights / activations", "     - Signed Symmetric / Signed Asymmetric (SSSA)",
          "     - sssa_ch"},
         "float32"},
        {"nested notes, references after the notes, unknown reference skipped",
         [](OperatorDescriptor& d) {
             d.set_category("core layer");
             d.set_fused_activations(Lines{"relu", "tanh"});
             d.add_external_ref("X_MARLO_AI_DQNN");
             d.add_external_ref("NOT_A_KEY");
             d.add_notes(Lines{"plain", "* one star", "** two stars", "*tight star", "a*b inner star"});
         },
         {"- category: core layer", "- input data types: float32", "- output data types: float32",
          "- fused activations (if present): relu, tanh", " ", "Specific constraints/recommendations:", " ",
          "- plain", "  - one star", "    - two stars", "  - tight star", "  - a*b inner star",
          "- For detailed information, see [Deep Quantized Neural Network \\[DQNN\\] support][QVAI_CORE_DQNN] "
          "article"},
         "float32"},
        {"references without notes give nothing",
         [](OperatorDescriptor& d) { d.add_external_ref("X_MARLO_AI_DQNN"); },
         {"- input data types: float32", "- output data types: float32"},
         "float32"},
        {"not documented gives nothing",
         [](OperatorDescriptor& d) {
             d.set_description("x");
             d.add_notes("n");
             d.set_integer_schemes("SSSA");
             d.set_not_documented();
         },
         {},
         "float32"},
    };
    for (const Case& c : cases) {
        OperatorDescriptor d("OP", DLFramework::TFLITE);
        c.fill(d);
        EXPECT_EQ(d.get_desc(), c.desc) << c.what;
        EXPECT_EQ(d.data_types(), c.data_types) << c.what;
    }
}

TEST(OperatorDescriptor, FlagsAndNames) {
    OperatorDescriptor d("CONV_2D", DLFramework::TFLITE);
    EXPECT_EQ(d.s_name(), "CONV_2D");
    EXPECT_FALSE(d.has_specific());
    EXPECT_TRUE(d.is_supported());
    d.set_short_name("");
    EXPECT_EQ(d.s_name(), "CONV_2D");
    d.set_short_name("Conv2D");
    EXPECT_EQ(d.s_name(), "Conv2D");
    EXPECT_EQ(d.name(), "CONV_2D");
    d.set_fused_activations("relu");
    EXPECT_TRUE(d.has_specific());
    // Flags change nothing of the lines.
    const Lines before = d.get_desc();
    d.set_not_supported();
    d.set_custom();
    d.set_dropped();
    d.set_specific_only();
    EXPECT_EQ(d.get_desc(), before);
    EXPECT_FALSE(d.is_supported());
    EXPECT_TRUE(d.is_custom() && d.is_dropped() && d.specific_constraint_only());
}

}  // namespace
}  // namespace corvane
