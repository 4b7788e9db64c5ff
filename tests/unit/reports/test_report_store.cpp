// The model report store: model facts and per-layer entries from the imported graph, the
// memory footprint, per-layer timings and errors, and its part of the JSON report.
#include <gtest/gtest.h>

#include <sstream>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/report/c_model_report_desc.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "utilities/logger_writer.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/model_report_store.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

// A layer with a fixed complexity record, parameter records and attribute parameters.
class FakeLayer : public Input {
public:
    // AILayer is a virtual base, so this class, as the most derived one, has to build it itself.
    // The real description goes there; the empty one handed to Input never reaches the AILayer
    // part.
    FakeLayer(AILayerDescription d, std::optional<ValueMap> cplx, ParamList params, std::vector<std::string> names,
              ValueMap attr_params)
        : AILayer(std::move(d), {}, ValueMap{}), Input(AILayerDescription{}), cplx_(std::move(cplx)),
          params_(std::move(params)), names_(std::move(names)), attr_params_(std::move(attr_params)) {}
    // The shapes are ignored, so a test sets the MACC count outright. nullopt stands for a layer
    // without a complexity record, as with input_0.
    std::optional<ValueMap> get_complexity(const ShapeList&, const ShapeList&) override { return cplx_; }
    const ParamList& get_params() const override { return params_; }
    bool has_params() const override { return !params_.empty(); }
    // Names pair with get_params() by position. conv2d_1 has three records but two names, and its
    // third record stays out of the parameter counts.
    std::vector<std::string> get_param_names() const override { return names_; }
    ValueMap get_attributes_as_param() const override { return attr_params_; }

private:
    std::optional<ValueMap> cplx_;
    ParamList params_;
    std::vector<std::string> names_;
    ValueMap attr_params_;
};

// The values are all zero because only shape and type matter: {3, 3, 3, 8} in Int8 gives 216
// elements and 216 bytes, {8} in Int32 gives 8 elements and 32 bytes.
ValueMapPtr param(NdShape shape, DType dtype) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros(shape, dtype))));
    return rec;
}

// The id is passed apart from the layer's original_id so that a test can make the two disagree.
ValueMap complexity(long long macc, std::string name, long long id) {
    ValueMap m;
    m.insert_or_assign(std::string(labels::N_MACC), Value(macc));
    m.insert_or_assign(std::string(labels::LAYER_NAME), Value(std::move(name)));
    m.insert_or_assign(std::string(labels::LAYER_ID), Value(id));
    return m;
}

// Every layer gets the output shape 1x8x8x3, whatever its parameters would imply. Tests that
// expect a shape text depend on this one value.
std::shared_ptr<FakeLayer> layer(const std::string& name, long long m_id, const char* original,
                                 std::optional<ValueMap> cplx, ParamList params = {},
                                 std::vector<std::string> names = {}, ValueMap attr = {}) {
    AILayerDescription d;
    d.name = name;
    d.original_id = m_id;
    d.original_layer_type = original;
    d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 8, 8, 3}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})};
    return make_layer<FakeLayer>(std::move(d), std::move(cplx), std::move(params), std::move(names), std::move(attr));
}

// A chain input_0, conv2d_1, dense_2 whose ids 0, 1 and 2 equal their positions in graph_desc().
// The tests index entries by these numbers, so a layer added in between would shift their
// expectations.
struct StoreRun : testing_support::PassRun {
    StoreRun() {
        Context& c = context();
        c.set_option("general.command", "GENERATE");
        c.set_option("general.output_dir", "out");
        c.set_option("general.name", "net");
        // Inputs are allocated and outputs are not, which decides the "io" pair of the footprint:
        // sizes {1024, 40} are reported as [0, 40].
        c.set_option("memory.allocate_inputs", true);
        c.set_option("memory.allocate_outputs", false);
        // The first word is the program itself; the report's "cli_parameters" text starts at the
        // second one.
        c.cli_parameters = {"corvane", "generate", "-m", "net.tflite"};
        auto net = make_owned<AINetwork>("net");
        ValueMap model;
        model.insert_or_assign("name", Value(std::string("net")));
        model.insert_or_assign("signature", Value(std::string("abc123")));
        net->set_model(std::move(model));
        graph = net->add_graph(&c, "main", true);
        ValueMap attr;
        // The pair reads as 10 elements of 4 bytes, so this attribute adds 10 to the parameter
        // count and 40 to the byte size of conv2d_1.
        attr.insert_or_assign("lut", Value(ValueList{Value(10), Value(4)}));
        in = layer("input_0", 0, "INPUT", std::nullopt);
        // Expected totals are 216 + 8 + 10 = 234 parameters and 216 + 32 + 40 = 288 bytes. If the
        // unnamed Float32 record were counted too, they would be 238 and 304.
        conv = layer("conv2d_1", 1, "CONV_2D", complexity(1000, "conv2d_1", 1),
                     {param({3, 3, 3, 8}, DType::Int8), param({8}, DType::Int32), param({4}, DType::Float32)},
                     {"weights", "bias"}, attr);
        // The complexity record says id 5 while the layer has id 2. This mismatch provokes the
        // warning checked below, and the 500 MACCs still count in the total.
        dense = layer("dense_2", 2, "FULLY_CONNECTED", complexity(500, "dense_2", 5), {param({8, 4}, DType::Int8)}, {"weights"});
        graph->add_layer(in);
        graph->add_layer(conv, {{in, 0}});
        graph->add_layer(dense, {{conv, 0}});
        graph->set_output_layers(std::vector<AILayerPtr>{dense});
        // The network moves into ir, so net is empty from here on. The tests reach the layers
        // through the members kept below.
        ir.set_network(std::move(net));
    }
    AIGraphPtr graph;
    std::shared_ptr<FakeLayer> in, conv, dense;
};

TEST(ReportStore, BuildsModelFactsAndLayerEntries) {
    StoreRun r;
    r.debug_all();
    // The store reads the graph while it is constructed. No C description is attached yet, so the
    // C-side fields of the entries are still empty or zero.
    ModelReportStore s(r.ir);
    EXPECT_EQ(s._model_name, "net");
    EXPECT_EQ(s._model_hash, "abc123");
    EXPECT_EQ(s._model_inputs, std::vector<std::string>{"input_0"});
    EXPECT_EQ(s._model_outputs, std::vector<std::string>{"dense_2"});
    ASSERT_EQ(s.graph_desc().size(), 3u);
    // conv: two named records (216 int8 + 8 int32) plus the attribute pair (10 x 4 bytes).
    EXPECT_EQ(s.graph_desc()[1].to_json().dump(),
              R"({"name":"conv2d_1","type":"Identity","original":"CONV_2D","m_id":1,"previous":["input_0"],)"
              R"("next":["dense_2"],"o_shapes":["[b:1,h:8,w:8,c:3]"],"n_params":234,"params_size":288,"n_macc":1000,)"
              R"("c_id":[],"perf":[0.0,0.0],"c_size":0,"c_n_macc":0,"c_type":[]})");
    // The 8 x 4 weights give 32 parameters, and as they are Int8 also 32 bytes. The model totals
    // are the sums over the entries: 234 + 32 = 266.
    EXPECT_EQ(s.graph_desc()[2].n_params, 32);
    EXPECT_EQ(s._model_n_params, 266);
    EXPECT_EQ(s._model_size, 288 + 32);
    EXPECT_EQ(s._model_n_macc, 1500);
    EXPECT_NE(r.console.text().find("W: \"dense_2\" reported ID is not consistent: 5 instead 2"), std::string::npos)
        << r.console.text();
    // conv2d_1 reports its own id 1, so it must not be warned about.
    EXPECT_EQ(r.console.text().find("\"conv2d_1\" reported ID"), std::string::npos);
    EXPECT_EQ(s._get_m_layer_from_id(2).first, 2);
    // An unknown id gives -1 and a null pointer instead of an exception, so a caller has to check
    // the result before using the layer.
    EXPECT_EQ(s._get_m_layer_from_id(9).first, -1);
    EXPECT_EQ(s._get_m_layer_from_id(9).second, nullptr);
}

// Each output belongs to imported layer 2 (dense_2), and output i comes from C layer 1 + i. An
// error reaches the entry of dense_2 only if the test has put that C layer into its c_id.
std::unique_ptr<CModelReportDesc> desc_with_outputs(Context& c, int n_out) {
    auto d = std::make_unique<CModelReportDesc>(c, nullptr);
    json outs = json::array();
    for (int i = 0; i < n_out; ++i)
        outs.push_back({{"name", "out_" + std::to_string(i)}, {"shape", {4}}, {"m_ids", {2}}, {"c_ids", {1 + i}},
                        {"array", {{"c_type", "s8"}, {"c_bits", 8}, {"c_size_in_byte", 4}, {"scale", json::array()},
                                   {"zp", json::array()}, {"mem_pool", "activations"}}}});
    d->set_io_details(json::array(), outs);
    // The three C layers cover the cases of the cycles-per-MACC figure: a count of 200, a count of
    // zero and no count.
    d->get_dict()["c_layers"] = json::array({{{"macc", 200}}, {{"macc", 0}}, json::object()});
    // The array name is the layer name plus "_output_array". dense_2 has such an array and gets a
    // "rom_output" in the JSON report; conv2d_1 has none and gets none.
    d->get_dict()["c_arrays"] = json::array({{{"name", "dense_2_output_array"}, {"c_size_in_byte", 4}, {"c_type", "s8"},
                                              {"tensors", {{{"shape", {1, 8, 8, 3}}}}}}});
    return d;
}

TEST(ReportStore, ErrorsReachTheLayersOfTheOutputs) {
    StoreRun r;
    ModelReportStore s(r.ir);
    // Both C layers behind the two outputs belong to this entry, so both errors land on it, one
    // after the other.
    s.graph_desc()[2].c_id = {1, 2};
    s.set_c_graph_desc(desc_with_outputs(r.context(), 2));
    json matches = json::array({json::array({json::array({1, 7}), 0.5})});  // C layer 7 is not conv's
    s.set_errors(json::array({0.25, 0.125}), matches, "l2r0 (X-CROSS)");
    EXPECT_EQ(matches.size(), 3u);  // the caller's list grows by one match per output
    EXPECT_EQ(s.graph_desc()[2].c_err, 0.125);  // the last match for the entry wins
    EXPECT_FALSE(s.graph_desc()[1].c_err);
    // The maximum is taken over the errors passed in, 0.25 and 0.125. The 0.5 already in the
    // caller's list does not count.
    EXPECT_EQ(s._c_err_max, 0.25);
    EXPECT_EQ(s._c_err_name, "l2r0 (X-CROSS)");

    // Fewer errors than outputs: a warning, then the outputs that have one.
    r.console.clear();
    StoreRun r2;
    ModelReportStore s2(r2.ir);
    s2.graph_desc()[2].c_id = {1};
    s2.set_c_graph_desc(desc_with_outputs(r2.context(), 2));
    // A null json works as the match list as well: its size goes from 0 to 1.
    json none;
    s2.set_errors(json::array({0.75}), none);
    EXPECT_NE(r2.console.text().find("W: Number of reported outputs is not compatible: 1 instead 2"), std::string::npos)
        << r2.console.text();
    // The single error goes to output 0, made by C layer 1, which this entry lists. Output 1 has
    // no error and adds no match.
    EXPECT_EQ(s2.graph_desc()[2].c_err, 0.75);
    EXPECT_EQ(none.size(), 1u);
    EXPECT_EQ(s2._c_err_name, "");

    // Nothing to attach: nothing changes.
    json empty = json::array();
    // With an empty error list even the name "x" is not stored.
    s2.set_errors(json::array(), empty, "x");
    EXPECT_EQ(s2._c_err_name, "");
}

TEST(ReportStore, TimingsGoToTheEntriesOfTheirCLayers) {
    StoreRun r;
    ModelReportStore s(r.ir);
    s.set_c_graph_desc(desc_with_outputs(r.context(), 1));
    // conv2d_1 owns two C layers, so its figures are sums: 1.0 + 0.5 = 1.5 ms and 50 + 25 = 75
    // percent.
    s.graph_desc()[1].c_id = {0, 1};
    s.graph_desc()[2].c_id = {2};
    json rec = json::parse(R"({"device": "host", "duration_ms": 2.0, "cycles": 4000, "cycles_by_macc": 2.5,
        "init_time_ms": 0.5, "install_time_ms": 0.25, "layers": [
        {"desc": "conv", "c_id": 0, "duration_ms": 1.0, "percentage": 50.0, "cycles": 1000, "counters": [1, 2]},
        {"desc": "pad", "c_id": 1, "duration_ms": 0.5, "percentage": 25.0, "cycles": 500},
        {"desc": "dense", "c_id": 2, "duration_ms": 0.5, "percentage": 25.0, "cycles": 300}]})");
    s.set_perf(rec);
    EXPECT_EQ(s.graph_desc()[1].perf[0], 1.5);
    EXPECT_EQ(s.graph_desc()[1].perf[1], 75.0);
    EXPECT_EQ(s.graph_desc()[2].perf[0], 0.5);
    // input_0 has no C layer and keeps its initial zero.
    EXPECT_EQ(s.graph_desc()[0].perf[0], 0.0);
    // This is a reference to the live dictionary, so the checks after the second set_perf() read
    // the new values through it.
    const json& d = s.c_graph_desc()->get_dict();
    // The common part is stored without "layers"; those records are spread over the C layers.
    EXPECT_EQ(d["exec_time"].dump(), R"({"device":"host","duration_ms":2.0,"cycles":4000,"cycles_by_macc":2.5,"init_time_ms":0.5,"install_time_ms":0.25})");
    // The layer's cycles_by_macc is computed from its own C layer, not copied from the common 2.5:
    // 1000 cycles / 200 MACCs = 5.0.
    EXPECT_EQ(d["c_layers"][0]["exec_time"].dump(), R"({"duration_ms":1.0,"percentage":50.0,"cycles":1000,"cycles_by_macc":5.0,"counters":[1,2]})");
    // A MACC count of zero gives 0.0 rather than a division by zero.
    EXPECT_EQ(d["c_layers"][1]["exec_time"]["cycles_by_macc"], 0.0);
    // The record has no counters, yet the key is written with an empty array.
    EXPECT_EQ(d["c_layers"][2]["exec_time"]["counters"], json::array());

    // Fewer timings than C layers: refused, except with the lite run time (common part, warning).
    json short_rec = rec;
    short_rec["layers"].erase(2);
    // A changed cycle count tells the second run from the first: 600 / 200 = 3.0.
    short_rec["layers"][0]["cycles"] = 600;
    r.context().set_option("generate.c_api", "legacy");
    EXPECT_EQ(message_of<AssertionError>([&] { s.set_perf(short_rec); }),
              "Layers timings differs from layers scheduled: 3 vs. 2");
    r.context().set_option("generate.c_api", "qv-ai");
    r.console.clear();
    s.set_perf(short_rec);
    EXPECT_EQ(d["c_layers"][0]["exec_time"]["cycles_by_macc"], 3.0);
    // The value 300 is left from the first run: a shorter record overwrites the C layers it covers
    // and does not clear the others.
    EXPECT_EQ(d["c_layers"][2]["exec_time"]["cycles"], 300);  // no timing of its own this time
    EXPECT_NE(r.console.text().find("W: 2 layer timings for 3 C layers: the last 1 C layers have no timing"),
              std::string::npos) << r.console.text();
}

TEST(ReportStore, EpochTimingsAndFootprint) {
    StoreRun r;
    ModelReportStore s(r.ir);
    s._c_ram_io_size = {1024, 40};
    s.update_mf({{"weights", 100}});
    EXPECT_EQ(s.get_memory_footprint()->dump(), R"({"weights":100,"io":[0,40]})");  // inputs allocated inside
    // A record that brings its own "io" keeps it. While no C description is attached, each update
    // also replaces the whole footprint, so "weights" is gone.
    s.update_mf({{"io", json::array({0, 0})}});
    EXPECT_EQ(s.get_memory_footprint()->dump(), R"({"io":[0,0]})");
    s.set_c_graph_desc(desc_with_outputs(r.context(), 1));
    // With a C description attached, updates merge into its dictionary instead: the second call
    // changes "weights" to 2 and leaves "series" in place.
    s.update_mf({{"weights", 1}, {"series", "generic"}});
    s.update_mf({{"weights", 2}});
    EXPECT_EQ(s.c_graph_desc()->get_dict()["memory_footprint"].dump(), R"({"weights":2,"series":"generic","io":[0,40]})");

    json rec = json::parse(R"({"device": "npu", "duration_ms": 1.0, "cycles": 10, "cycles_by_macc": 0.1,
        "init_time_ms": 0, "install_time_ms": 0, "layers": [
        {"desc": "epoch 1", "c_id": 7, "duration_ms": 1.0, "percentage": 100.0, "cycles": 10}]})");
    s.set_perf(rec);  // one epoch for three C layers: no count check
    // The c_id of an epoch record becomes "epoch_no", and the records go to a list of their own,
    // because epochs do not map to single C layers.
    EXPECT_EQ(s.c_graph_desc()->get_dict()["epochs"].dump(),
              R"([{"epoch_no":7,"duration_ms":1.0,"percentage":100.0,"cycles":10,"counters":[]}])");
    EXPECT_FALSE(s.c_graph_desc()->get_dict()["c_layers"][0].contains("exec_time"));
}

TEST(ReportStore, JsonReportDocument) {
    StoreRun r;
    // Of several error strings the report shows the last one; with none it shows an empty array,
    // as checked at the end.
    r.context().error_str = {"first", "second"};
    ModelReportStore s(r.ir);
    json d = s.get_dict_report();
    EXPECT_EQ(d["cli_parameters"], "generate -m net.tflite");
    EXPECT_EQ(d["error_str"], "second");
    EXPECT_EQ(d["exec_cmd"], "generate");
    EXPECT_EQ(d["report_version"], 1.1);
    // "layers" appears only once a C description is attached.
    EXPECT_FALSE(d.contains("layers"));
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so the first and last key are fixed by the order
    // in which the report is filled.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys.front(), "cli_parameters");
    EXPECT_EQ(keys.back(), "exec_duration");

    s.set_c_graph_desc(desc_with_outputs(r.context(), 1));
    s.graph_desc()[2].c_size = 36;
    d = s.get_dict_report();
    // "rom_size" is the c_size set above, while "psize" is the imported size. The array shape [1,
    // 8, 8, 3] is written with its first dimension moved to the end.
    EXPECT_EQ(d["layers"][2]["extras"].dump(),
              R"({"n_macc":500,"n_params":32,"psize":32,"rom_size":36,"rom_output":{"c_size":4,"shape":[8,8,3,1],"fmt":{"format":"s8"}}})");
    EXPECT_FALSE(d["layers"][1]["extras"].contains("rom_output"));
    EXPECT_EQ(d["rom_outputs"].dump(), R"([{"c_type":"s8","c_size":4,"name":"out_0"}])");
    EXPECT_EQ(d["rom_heap_inspector"], 2048);
    r.context().error_str.clear();
    EXPECT_EQ(s.get_dict_report()["error_str"], json::array());
}

// In a merged network, operator ids repeat across models: each layer record of the JSON report
// names its model beside its id, and the imported-model table shows "model:id"; a single model's
// records and table keep their plain ids.
TEST(ReportStore, MergedLayersNameTheirModelInTheJsonReportAndTheImportedTable) {
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged" : "single");
        StoreRun r;
        if (merged) {
            // The models' own graphs hold the layers the merged graph took (here under their names).
            MergeInfo& info = r.ir.get_merge_info_instance();
            for (const std::vector<const char*>& names : {std::vector<const char*>{"input_0", "conv2d_1"},
                                                          std::vector<const char*>{"dense_2"}}) {
                auto g = std::make_shared<AIGraph>();
                // All these layers get id 0 and type "X", so the expected model numbers 0, 0 and 1
                // can only come from matching names.
                for (const char* n : names) g->add_layer(layer(n, 0, "X", std::nullopt));
                info.merge_graphs.push_back(std::move(g));
            }
        }
        // The store is built after the merge info is filled in, so it sees the models from the
        // start.
        ModelReportStore s(r.ir);
        s.set_c_graph_desc(desc_with_outputs(r.context(), 1));
        const json layers = s.get_dict_report()["layers"];
        ASSERT_EQ(layers.size(), 3u);
        // Comparing the ordered key list also fixes the place of "model" directly after "id", and
        // its absence for a single model.
        std::vector<std::string> keys;
        for (auto it = layers[2].begin(); it != layers[2].end(); ++it) keys.push_back(it.key());
        if (merged) {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "model", "c_id", "type", "original", "inputs", "extras"}));
            EXPECT_EQ(layers[0]["model"], 0);
            EXPECT_EQ(layers[1]["model"], 0);
            EXPECT_EQ(layers[2]["model"], 1);
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "c_id", "type", "original", "inputs", "extras"}));
        }
        EXPECT_EQ(layers[2]["id"], 2);
        LoggerWriter w;
        s.print_imported_model(w);
        const std::string table = w.str();
        // The trailing blank makes each text a whole cell: "0 " does not match a row that starts
        // with "0:0 ".
        for (const char* row : merged ? std::vector<const char*>{"0:0 ", "0:1 ", "1:2 "}
                                      : std::vector<const char*>{"0 ", "1 ", "2 "}) {
            const std::string name = std::string(row) == "0:0 " || std::string(row) == "0 " ? "input_0"
                                     : std::string(row) == "1:2 " || std::string(row) == "2 " ? "dense_2"
                                                                                              : "conv2d_1";
            bool found = false;
            std::istringstream lines(table);
            for (std::string line; std::getline(lines, line);) {
                // A blank line gives npos, which has to be ruled out before compare() uses the
                // position. The id must open the row and the layer name must stand in the same
                // row.
                const std::size_t at = line.find_first_not_of(' ');
                found = found || (at != std::string::npos && line.compare(at, std::string(row).size(), row) == 0 &&
                                  line.find(name) != std::string::npos);
            }
            EXPECT_TRUE(found) << row << name << "\n" << table;
        }
    }
}

TEST(ReportStore, ReportBuildsOnceAndForwards) {
    StoreRun r;
    Report rep(r.context(), *r.ir.get_solution());
    rep.build(r.ir);
    ModelReportStore* first = rep.get_c_graph_store();
    ASSERT_NE(first, nullptr);
    // A second build is refused and leaves the first store in place, so pointers obtained from the
    // report stay usable.
    EXPECT_EQ(message_of<AssertionError>([&] { rep.build(r.ir); }), "Already Built");
    EXPECT_EQ(rep.get_c_graph_store(), first);
    // Building the report does not attach a C description; calls that need one fail until it is
    // set.
    EXPECT_EQ(message_of<RuntimeError>([&] { rep.get_output_details(); }),
              "the model report store has no C-graph description yet");
    first->set_c_graph_desc(desc_with_outputs(r.context(), 1));
    first->graph_desc()[2].c_id = {0};
    // The C layers are cut down to one so that their number agrees with the single timing below.
    first->c_graph_desc()->get_dict()["c_layers"] = json::array({json::object()});
    rep.append_execution_report(json(), json::parse(R"({"device": "host", "duration_ms": 2.0, "cycles": 1,
        "cycles_by_macc": 0.0, "init_time_ms": 0.0, "install_time_ms": 0.0,
        "layers": [{"desc": "d", "c_id": 0, "duration_ms": 2.0, "percentage": 100.0, "cycles": 1}]})"));
    EXPECT_EQ(first->graph_desc()[2].perf[1], 100.0);
    // Errors registered through the report reach the store under "<metric> (<CAT>)".
    rep.set_features_metrics(json::array({0.5}), std::nullopt, "l2r0", "x-cross");
    // The metric name is kept as given and the category is put in upper case.
    EXPECT_EQ(first->_c_err_name, "l2r0 (X-CROSS)");
    EXPECT_EQ(first->graph_desc()[2].c_err, std::nullopt);  // C layer 0 is not the output's (1)
}

}  // namespace
