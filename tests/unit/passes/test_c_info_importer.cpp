// The deployment-info importer of a validation from a generated model's file: when it runs, what
// it makes of a channel-first float input, a per-channel int8 output and merged operators (as the
// reference runner then reads it), and the texts of a document that cannot serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "passes/backend/validation/io_data.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/frontend/c_info_importer.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

// Both conditions must hold: the command is VALIDATE and the option names a file. Each later row
// changes just one of the two from the first row, so a failing row shows which condition was lost.
TEST(CINFOImporter, RunsOnlyInAValidationGivenADeploymentInfoFile) {
    struct Case {
        const char* command;
        json file;
        bool runs;
    };
    // Null and the empty string both count as no file. The GENERATE row keeps a usable path, which
    // proves that the path alone does not start the pass.
    const Case cases[] = {
        {"VALIDATE", "gen/network_c_info.json", true},
        {"VALIDATE", nullptr, false},
        {"VALIDATE", "", false},
        {"GENERATE", "gen/network_c_info.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.file.dump());
        testing_support::PassRun run;
        run.context().set_option("general.command", c.command);
        run.context().set_option("validate.val_from_json", c.file);
        auto pass = pass_class("CINFOImporter").create();
        pass->initialize(run.ir);
        EXPECT_EQ(pass->has_to_be_executed(), c.runs);
    }
}

// Smallest document the importer accepts, built anew on each call so that a caller can edit its
// copy. Edges find their element format through the buffer id: "in" uses buffer 1 (float32), "out"
// uses buffer 2 (s8, one scale and zero point for each of its two channels). The last entry of
// original_nodes becomes the layer's model_id, so "0", "3" gives 3, and an empty list gives -1.
json document() {
    return json::parse(R"({
      "graphs": [{"name": "net",
        "nodes": [{"name": "conv", "original_nodes": ["0", "3"]}, {"name": "copy", "original_nodes": []}],
        "original_inputs": [{"name": "in", "shape": [1, 3, 4, 4], "c_shape_map": ["BATCH", "CH", "H", "W"], "buffer": 1}],
        "original_outputs": [{"name": "out", "shape": [1, 2], "c_shape_map": ["BATCH", "CH"], "buffer": 2}]}],
      "buffers": [{"id": 1, "format": "float32", "scale": [], "zero_point": []},
                  {"id": 2, "format": "s8", "scale": [0.5, 0.25], "zero_point": [0, -1]}]})");
}

TEST(CINFOImporter, DescribesTheGeneratedModelsEdgesAndLayers) {
    const json e = CINFOImporter::description_entries(document(), "f.json");
    // Expected reading of buffer 2: s8 is signed with 8 bits, and scales pair with zero points by
    // position, 0.5 with 0 and 0.25 with -1.
    const AIFormat per_channel(AIFormatType::SIGNED, 8, {0.5, 0.25}, {AIZeroPoint(0), AIZeroPoint(-1)},
                               AIQuantizerType::UNIFORM);
    // One sample without its batch axis, in the model's order.
    EXPECT_EQ(e.at("json_c_net_in"),
              json::array({{"in"}, {{3, 4, 4}}, {c_conf::format_record(AIFormat(AIFormatType::FLOAT, 32))}}));
    EXPECT_EQ(e.at("json_c_net_out"), json::array({{"out"}, {{2}}, {c_conf::format_record(per_channel)}}));
    // Reading the record back must give an equal format, so the importer's writer and the
    // validation's reader have to change together.
    EXPECT_EQ(IOData::format_from_record(e.at("json_c_net_out")[2][0]), per_channel);
    // The flag follows the position of CH in c_shape_map: here it stands before H and W. In the
    // output's map, BATCH then CH, it is the last axis, hence the other flag below.
    EXPECT_EQ(e.at("c_net_in")[0].at("flags"), "QVAI_FLAG_CHANNEL_FIRST");
    EXPECT_EQ(e.at("c_net_out")[0].at("flags"), "QVAI_FLAG_CHANNEL_LAST");
    EXPECT_EQ(e.at("net_name"), "net");
    // A layer that took in a later operator gives that operator's output.
    EXPECT_EQ(e.at("json_c_layers"), json::parse(R"([{"layer_name": "conv_layer", "model_id": 3},
                                                     {"layer_name": "copy_layer", "model_id": -1}])"));
    // The reference runner then moves the channel-first input and leaves the flat output.
    std::vector<bool> store;
    // The second argument selects the inputs (true) or the outputs (false). Both calls append to
    // the same store, so the final check depends on the inputs being asked for first.
    EXPECT_EQ(json_mode_transpose_flags(e, true, false, nullptr, store), std::vector<bool>{true});
    EXPECT_EQ(json_mode_transpose_flags(e, false, false, nullptr, store), std::vector<bool>{false});
    EXPECT_EQ(store, (std::vector<bool>{true, false}));
}

TEST(CINFOImporter, ADocumentShortOfWhatAValidationNeedsIsRefusedByMember) {
    // The row's text is appended directly to this prefix and the whole message is compared, so a
    // change of the code, the class name or the file name's place breaks each row.
    const std::string head = "E204(ValParamError): f.json: the deployment info ";
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each edits the
        // document in place.
        void (*change)(json&);
        std::string error;
    };
    // Each row damages one member of a good document. For example, one zero point is left against
    // two scales, two axes stand against four sizes, and buffer 7 is asked for where the list has
    // only 1 and 2.
    const Case cases[] = {
        {"no graph", [](json& d) { d["graphs"] = json::array(); }, "holds no graph (\"graphs\")"},
        {"scales without their zero points",
         [](json& d) { d["buffers"][1]["zero_point"] = {0}; },
         "graphs[0].original_outputs[0]: buffer 2 has no readable format (format, scale, zero_point)"},
        {"an element type it has no name for", [](json& d) { d["buffers"][0]["format"] = "f32"; },
         "graphs[0].original_inputs[0]: buffer 1 has no readable format (format, scale, zero_point)"},
        {"fewer axes than sizes", [](json& d) { d["graphs"][0]["original_inputs"][0]["c_shape_map"] = {"BATCH", "CH"}; },
         "graphs[0].original_inputs[0] has no shape whose sizes match its axes (c_shape_map)"},
        {"an unknown axis", [](json& d) { d["graphs"][0]["original_outputs"][0]["c_shape_map"][1] = "C"; },
         "graphs[0].original_outputs[0] has an unknown or repeated axis \"C\""},
        {"a buffer that is not listed", [](json& d) { d["graphs"][0]["original_inputs"][0]["buffer"] = 7; },
         "graphs[0].original_inputs[0] names no buffer of the \"buffers\" list"},
        {"no outputs", [](json& d) { d["graphs"][0]["original_outputs"] = json::array(); },
         "has no graphs[0].original_outputs list"},
        {"a network name that is no C identifier", [](json& d) { d["graphs"][0]["name"] = "a b"; },
         "names no network that is a C identifier (graphs[0].name \"a b\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new document for each row keeps one row's damage out of the next.
        json d = document();
        c.change(d);
        // Stays in place when nothing is thrown, so an accepted document shows up as a text
        // mismatch.
        std::string error = "no error";
        try {
            CINFOImporter::description_entries(d, "f.json");
        } catch (const ValParamError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, head + c.error);
    }
}

}  // namespace
}  // namespace corvane
