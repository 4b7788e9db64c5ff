// The description of the generated C graph built from a deployment-info document: arrays,
// layers, tensor details, per-layer summary and the coherency checks; and the model report
// store's update from it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "irs/report/c_model_report_desc.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/json_schema_validator.hpp"
#include "utilities/logger_writer.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

const fs::path kNet = fs::path(CORVANE_FIXTURES_DIR) / "reports" / "net_c_info.json";

json net_doc() {
    std::ifstream in(kNet);
    return json::parse(in);
}

TEST(ReportCGraph, FixtureIsAValidDeploymentInfo) {
    JsonSchemaValidator(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json").validate(kNet);
}

TEST(ReportCGraph, BuildsArraysLayersAndDetails) {
    testing_support::PassRun run;
    c_info::CInfoData data = c_info::CInfoData::from_json(net_doc());
    CModelReportDesc desc(run.context(), &data);
    const json& d = desc.get_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "version", "memory_footprint", "compilation_options", "sefazuth", "zutorek_version",
                        "model_name", "model_signature", "c_name", "date_time", "activations", "weights", "macc",
                        "inputs", "outputs", "c_activations_count", "c_nodes_n", "c_weights_count",
                        "c_weights_header", "c_arrays_n", "data_alignment", "activations_alignment", "type",
                        "arguments", "model_fmt", "c_arrays", "c_layers", "memory_pools"}));
    EXPECT_EQ(d["macc"], 9482);
    EXPECT_EQ(d["inputs"].dump(), R"(["input_0_output"])");
    EXPECT_EQ(d["outputs"].dump(), R"(["dense_2_output"])");
    EXPECT_EQ(desc.weights().size(), 2724);
    EXPECT_EQ(desc.activations().size(), 512);  // the unused pool places nothing
    // The input loses its batch axis; the weights pool name loses the model prefix and "_array".
    EXPECT_EQ(d["c_arrays"][0].dump(),
              R"({"name":"input_0_output_array","size":192,"c_size_in_byte":192,"c_id":0,"c_type":"s8","format":"s8",)"
              R"("c_mem_pool":"activations","c_bits":8,"offset":0,"is_const":false,"scale":[0.007843138],"zeropoint":[-1],)"
              R"("mem_pool":"activations","io_type":"input","tensors":[{"name":"input_0_output","shape":[8,8,3]}],"n_items":192})");
    EXPECT_EQ(d["c_arrays"][1].dump(),
              R"({"name":"conv2d_1_weights_array","size":108,"c_size_in_byte":108,"c_id":1,"c_type":"const s8","format":"s8",)"
              R"("c_mem_pool":"weights","c_bits":8,"offset":0,"is_const":true,"scale":[0.01,0.02,0.03,0.04],"zeropoint":[0,0,0,0],)"
              R"("zeros":0,"mem_pool":"weights","tensors":[{"name":"conv2d_1_weights","shape":[4,3,3,3]}],"n_items":108})");
    EXPECT_EQ(d["c_layers"][0].dump(),
              R"({"name":"conv2d_1","is_wrapped":"","c_id":0,"m_id":1,"c_forward":"forward_conv2d_sssa8_ch","layer_type":"Conv2D",)"
              R"("rom":124,"macc":6912,"tensors":{"inputs":["input_0_output"],"outputs":["conv2d_1_output"],)"
              R"("scratchs":["conv2d_1_scratch0"],"weights":["conv2d_1_weights","conv2d_1_bias"]},)"
              R"("weight_sparsity":[0.0,112,0],"op_by_type":{"smul_s8_s8":6912}})");
    EXPECT_EQ(d["c_layers"][1]["rom"], 2600);
    EXPECT_EQ(desc.get_output_details().dump(),
              R"([{"array":{"c_id":4,"c_bits":8,"c_type":"s8","c_size_in_byte":10,"size":10,"zeros":0,"is_const":false,)"
              R"("scale":[0.1],"zp":[2],"mem_pool":"activations","c_mem_pool":"activations","n_items":10},)"
              R"("shape":[10],"name":"dense_2","m_ids":[2],"c_ids":[1]}])");
    EXPECT_EQ(desc.get_input_details()[0]["name"], "input_0");
    EXPECT_EQ(desc.get_c_layer_n(), 2u);
    EXPECT_NE(desc._get_c_layer("dense_2_layer"), nullptr);
    EXPECT_EQ(desc.get_array("conv2d_1_output")->at("c_id"), 3);
    EXPECT_EQ(desc.get_arrays().size(), 4u);
}

// The index answers every lookup as get_array's scan does: the same record, the first of its
// name, a name with or without "_array", and the scan's error when an unnamed array comes first.
TEST(ReportCGraph, ArrayIndexAnswersAsGetArray) {
    testing_support::PassRun run;
    c_info::CInfoData data = c_info::CInfoData::from_json(net_doc());
    CModelReportDesc desc(run.context(), &data);
    const auto answer = [](const auto& lookup) -> std::string {
        try {
            const json* a = lookup();
            return a ? a->dump() : "none";
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    const std::vector<std::string> names = {"x",       "x_array", "y",      "y_array", "z_array", "z_array_array",
                                            "w",       "w_array", "v",      "v_array", "missing", "",
                                            "_array",  "conv2d_1_output"};
    const auto compare = [&](const std::string& what) {
        const CModelReportDesc::ArrayIndex index(desc);
        for (const auto& n : names) {
            SCOPED_TRACE(what + ": " + n);
            EXPECT_EQ(answer([&] { return index.find(n); }), answer([&] { return desc.get_array(n); }));
        }
    };
    compare("built arrays");
    json& arrays = desc.get_dict()["c_arrays"];
    arrays = json::parse(R"([{"name": "x_array", "k": 0}, {"name": "x", "k": 1}, {"name": "y", "k": 2},
        {"name": "y_array", "k": 3}, {"name": "z_array_array", "k": 4}, {"name": "x_array", "k": 5},
        {"name": "_array", "k": 6}, {"nom": "w", "k": 7}, {"name": "w_array", "k": 8}, {"name": "v", "k": 9}])");
    compare("named arrays, one unnamed");
    const CModelReportDesc::ArrayIndex index(desc);
    EXPECT_EQ(index.find("x")->at("k"), 0);
    EXPECT_EQ(index.find("y")->at("k"), 2);
    EXPECT_EQ(index.find("y_array")->at("k"), 3);
    EXPECT_EQ(index.find("_array")->at("k"), 6);
    EXPECT_EQ(answer([&] { return index.find("z_array"); }).rfind("error: [json.exception.out_of_range.403]", 0), 0u);
    EXPECT_EQ(answer([&] { return index.find("w"); }).rfind("error: [json.exception.out_of_range.403]", 0), 0u);
    arrays[7]["name"] = 3;
    compare("a name that is no string");
    desc.get_dict().erase("c_arrays");
    EXPECT_EQ(message_of<KeyError>([&] { index.find("x"); }), "'c_arrays'");
}

TEST(ReportCGraph, CoherencyChecksStopTheBuild) {
    {
        testing_support::PassRun run;
        json doc = net_doc();
        doc["memory_pools"][1]["used_bytes"] = 2728;  // 4 bytes no weight array accounts for
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        try {
            CModelReportDesc desc(run.context(), &data);
            FAIL() << "no error";
        } catch (const CliRuntimeError& e) {
            EXPECT_EQ(e.str(), "E103(CliRuntimeError): checking imported parameter issues...");
        }
        EXPECT_NE(run.console.text().find("E: mapping of the param size is not correct (remaining=4)"), std::string::npos)
            << run.console.text();
        EXPECT_NE(run.console.text().find("E: total const param size is not coherent: 2724 instead 2728"), std::string::npos);
    }
    {
        testing_support::PassRun run;
        json doc = net_doc();
        doc["memory_pools"][0]["buffer_data"] = json::array({1, 2});
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        EXPECT_EQ(message_of<CliRuntimeError>([&] { CModelReportDesc desc(run.context(), &data); }),
                  "activation buffer activations holds initial data (2 items)");
    }
    {
        testing_support::PassRun run;
        json doc = net_doc();
        doc["graphs"][0]["outputs"] = json::array({2});  // a weight as model output: held, but by no layer output
        doc["graphs"][0]["nodes"][1]["original_nodes"] = json::array({"dense"});
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        CModelReportDesc desc(run.context(), &data);
        EXPECT_EQ(desc.get_dict()["c_layers"][1]["m_id"], 0);
        EXPECT_NE(run.console.text().find("W: C layer dense_2 names the model layer \"dense\", which is no number: m_id 0 taken"),
                  std::string::npos) << run.console.text();
    }
}

// A layer that reads constants only (a network whose output is a constant copies it) has
// weights for inputs: no I/O complaint; a layer without any input still draws one.
TEST(ReportCGraph, ALayerReadingOnlyConstantsHasInputs) {
    for (const bool with_weights : {true, false}) {
        testing_support::PassRun run;
        json doc = net_doc();
        doc["graphs"][0]["nodes"][1]["inputs"] = with_weights ? json::array({7, 8}) : json::array();
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        try {
            CModelReportDesc desc(run.context(), &data);
        } catch (const CliRuntimeError&) {
        }
        const bool said = run.console.text().find("E: dense_2 layer - number of I/O tensor is not coherent: 0/1") !=
                          std::string::npos;
        EXPECT_EQ(said, !with_weights) << run.console.text();
    }
}

// A wrapped (time-distributed) C layer is named "<wrapper> <inner> ...": the inner name is the
// second piece of the name split at each blank; a name without a blank names no inner layer,
// which is said and left empty.
TEST(ReportCGraph, AWrappedLayerTakesItsInnerNameFromTheSecondWord) {
    struct Case {
        const char* name;
        const char* wrapped;
        const char* inner;
        bool warned;
    } cases[] = {{"td_2 dense_2", "td_2", "dense_2", false},
                 {"td_2 dense_2 extra", "td_2", "dense_2", false},
                 {"td_2  dense_2", "td_2", "", false},  // two blanks: an empty second piece
                 {"td_2", "td_2", "", true}};
    for (const Case& c : cases) {
        testing_support::PassRun run;
        json doc = net_doc();
        doc["graphs"][0]["nodes"][1]["type"] = "TimeDistributed";
        doc["graphs"][0]["nodes"][1]["name"] = c.name;
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        CModelReportDesc desc(run.context(), &data);
        const json& layer = desc.get_dict()["c_layers"][1];
        EXPECT_EQ(layer["is_wrapped"], c.wrapped) << c.name;
        EXPECT_EQ(layer["inner"], c.inner) << c.name;
        EXPECT_EQ(run.console.text().find(std::string("W: wrapped C layer ") + c.name + " names no inner layer") !=
                      std::string::npos,
                  c.warned)
            << c.name << "\n" << run.console.text();
    }
}

TEST(ReportCGraph, WeightPoolNameDropsOnlyPrefixAndSuffix) {
    testing_support::PassRun run;
    json doc = net_doc();
    // Only a leading "<c_name>_" and a trailing "_array" are dropped.
    doc["memory_pools"][1]["name"] = "my_net_array_x_array";
    for (auto& b : doc["buffers"])
        if (b["mem_pool"] == "net_weights_array") b["mem_pool"] = "my_net_array_x_array";
    c_info::CInfoData data = c_info::CInfoData::from_json(doc);
    CModelReportDesc desc(run.context(), &data);
    EXPECT_EQ(desc.get_dict()["c_arrays"][1]["c_mem_pool"], "my_net_array_x");

}

// Two C arrays may hold one tensor name ("x_array" and "x_array_1" both hold "x"): the layer
// output details and the layer table take the first array in the list.
TEST(ReportCGraph, ATensorHeldByTwoArraysIsTheFirstOnes) {
    for (const bool copy_first : {false, true}) {
        testing_support::PassRun run;
        json doc = net_doc();
        json copy = doc["buffers"][4];  // dense_2_output_array, id 5
        ASSERT_EQ(copy["name"], "dense_2_output_array");
        copy["id"] = 9;
        copy["name"] = "dense_2_output_array_1";
        copy["format"] = "s16";
        copy["c_bits"] = 16;
        copy["scale"] = json::array({0.5});
        copy["size_bytes"] = 20;
        json& buffers = doc["buffers"];
        if (copy_first) buffers.insert(buffers.begin() + 4, copy); else buffers.push_back(copy);
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        CModelReportDesc desc(run.context(), &data);
        const json& out = desc.get_output_details().at(0).at("array");
        EXPECT_EQ(out.at("c_bits"), copy_first ? 16 : 8) << copy_first;
        EXPECT_EQ(out.at("scale").dump(), copy_first ? "[0.5]" : "[0.1]") << copy_first;
        EXPECT_EQ(desc.get_dict()["c_layers"][1]["tensors"]["outputs"].dump(), R"(["dense_2_output"])");
        LoggerWriter writer;
        desc.print_layers(writer);
        const std::string text = writer.str();
        const auto row = text.find("O: dense_2_output");
        ASSERT_NE(row, std::string::npos) << text;
        const std::string cell = text.substr(row, text.find('\n', row) - row);
        EXPECT_NE(cell.find(copy_first ? "int16(" : "int8(1x10) (4)"), std::string::npos) << cell;
    }
}

// An array stored at the place of another one (one source read by two layers) counts once in
// the weight checks; at a place of its own it counts again, and the check reports the bytes.
TEST(ReportCGraph, AWeightAtAnotherArraysPlaceCountsOnce) {
    for (const bool shared : {true, false}) {
        testing_support::PassRun run;
        json doc = net_doc();
        json copy = doc["buffers"][1];  // conv2d_1_weights_array, id 2, offset 0, 108 bytes
        ASSERT_EQ(copy["name"], "conv2d_1_weights_array");
        copy["id"] = 9;
        copy["name"] = "conv2d_1_weights_copy_array";
        if (!shared) copy["offset"] = 2724;
        doc["buffers"].push_back(copy);
        doc["memory_pools"][1]["buffers"].push_back(9);
        doc["graphs"][0]["nodes"][1]["inputs"].push_back(9);
        c_info::CInfoData data = c_info::CInfoData::from_json(doc);
        if (shared) {
            CModelReportDesc desc(run.context(), &data);
            EXPECT_EQ(desc.get_dict()["c_layers"][1]["rom"], 2708);  // the layer's own view counts it
            EXPECT_EQ(run.console.text().find("E: "), std::string::npos) << run.console.text();
        } else {
            EXPECT_EQ(message_of<CliRuntimeError>([&] { CModelReportDesc desc(run.context(), &data); }),
                      "checking imported parameter issues...");
            EXPECT_NE(run.console.text().find("E: mapping of the param size is not correct (remaining=-108)"),
                      std::string::npos) << run.console.text();
        }
    }
}

}  // namespace
