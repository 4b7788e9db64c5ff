// The deployment-info patcher and the report's update of the deployment info with what the
// run measured: memory footprint, execution of the graph and its layers, validation results.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/model_report_store.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "unit/support/report_fixture.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/c_info/c_info_patcher.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/json_schema_validator.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

// The expected figures below come from this document: its two graph nodes count 43264 and 5408
// operations, which the cycles-per-operation checks divide by. Changing the fixture means working
// those numbers out again.
const fs::path kFixture = fs::path(CORVANE_FIXTURES_DIR) / "c_info" / "network_c_info.json";
const fs::path kSchema = fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json";

// Parses the file anew on each call, so a test may edit its copy without touching another's. A
// file that cannot be opened surfaces as a parse error, since the stream's state is not checked.
json fixture() {
    std::ifstream in(kFixture);
    return json::parse(in);
}

using corvane::testing_support::slurp;

// Binds the patcher to the section names of the fixture. Construction already throws KeyError when
// "graphs" is absent, whereas an absent "validation" only shows in the calls that need it.
c_info::CInfoPatcher patcher_of(const json& d) {
    return c_info::CInfoPatcher(d, "validation", "accelerator_validation", "memory_footprint", "environment", "graphs",
                                "buffers", "memory_pools");
}

// Two patchers share one input so that a change made through the first can be looked for in the
// second and in the input itself. A third one then starts without a validation section and ends
// without its C sections.
TEST(ReportCInfoPatcher, CopyValidationFootprintDeviceRemoval) {
    const json input = fixture();
    auto a = patcher_of(input);
    auto b = patcher_of(input);
    a.add_validation_device("stm32");
    EXPECT_EQ(a.get_patched_data()["environment"]["device"], "stm32");
    EXPECT_TRUE(b.get_patched_data()["environment"]["device"].is_null());
    // Compared with a fresh parse, which shows that the patcher edits a copy and leaves the
    // caller's document alone.
    EXPECT_EQ(input, fixture());

    // The run's validation entry gets the error and keeps its metrics.
    a.add_validation_data(0.5, "c-model (rmse) #0");
    // This reference points into the patched document and is read only before the wipe below; the
    // later check fetches the section again.
    const json& v = a.get_patched_data()["validation"];
    ASSERT_EQ(v.size(), 1u);
    // Comparing the dumped text pins the order of the keys as well as their values, because
    // ordered_json keeps insertion order.
    EXPECT_EQ(v[0].dump(), R"({"mode":null,"device":null,"batches":null,"error":0.5,"description":"c-model (rmse) #0","metrics":[)"
                           R"({"output":"dense_1","acc":1.0,"rmse":0.001,"mae":0.0005,"l2r":0.002,"mean":0.0,"std":0.001,"nse":0.9999}]})");
    a.wipe_validation_data();
    // The long names are mapped to the short keys of the document: accuracy to acc,
    // cosine_similarity to cos, description to desc. Metrics that are not given are written as
    // null, so each row has the same keys.
    a.add_validation_metrics({{"accuracy", "90.00%"}, {"cosine_similarity", 0.99}, {"description", "x86 c-model #1"}});
    EXPECT_EQ(a.get_patched_data()["validation"][0].dump(),
              R"({"metrics":[{"desc":"x86 c-model #1","acc":"90.00%","rmse":null,"mae":null,"l2r":null,"mean":null,)"
              R"("std":null,"nse":null,"cos":0.99,"snr":null}]})");
    EXPECT_EQ(message_of<TypeError>([&] { a.add_validation_metrics({{"bogus", 1}}); }),
              "get_raw_dict() got an unexpected keyword argument 'bogus'");

    // Without a validation section the three calls differ: adding metrics throws, wiping leaves
    // the section absent, and adding an error creates an entry whose metrics list is empty.
    json no_val = input;
    no_val.erase("validation");
    auto c = patcher_of(no_val);
    EXPECT_EQ(message_of<KeyError>([&] { c.add_validation_metrics({}); }), "'validation'");
    c.wipe_validation_data();
    EXPECT_FALSE(c.get_patched_data().contains("validation"));
    c.add_validation_data(1.0, "d");
    EXPECT_EQ(c.get_patched_data()["validation"][0]["metrics"], json::array());

    // The argument is spelled weights_bytes but lands under "weights"; the footprint fields not
    // passed are present as null.
    c.add_memory_footprint({{"weights_bytes", 100}});
    EXPECT_EQ(c.get_patched_data()["memory_footprint"].dump(),
              R"({"activations":null,"weights":100,"io":null,"kernel_flash":null,"kernel_ram":null,"series":null,)"
              R"("toolchain":null,"toolchain_flash":null,"toolchain_ram":null})");
    // The second call finds the sections already gone and must pass without an error.
    c.remove_c_representation();
    c.remove_c_representation();
    for (const char* k : {"buffers", "graphs", "memory_footprint", "memory_pools"})
        EXPECT_FALSE(c.get_patched_data().contains(k)) << k;
    // No id and no name address the whole graph. With the graphs removed the call is dropped, and
    // it must not bring the section back.
    c.add_execution_info(std::nullopt, json(), json(), 10, 0.0, 0.0, 1.0, json());  // detached: not written
    EXPECT_FALSE(c.get_patched_data().contains("graphs"));
    // The error comes from the constructor, before any patching call is made.
    EXPECT_EQ(message_of<KeyError>([] { patcher_of(json::object({{"environment", json::object()}})); }), "'graphs'");
}

// The order of the calls matters here: a node's share is its duration over the whole-graph
// duration recorded before it, so the graph entry has to go in ahead of the nodes.
TEST(ReportCInfoPatcher, ExecutionInfo) {
    auto p = patcher_of(fixture());
    // Before any whole-graph duration, shares are 0.0 rather than a division by zero.
    p.add_execution_info("0", json(), "conv", 100, 0.0, 0.0, 1.0, json::array());
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["nodes"][0]["exec_time"]["percent_of_inference_time"], 0.0);

    // Wiping leaves each exec_time as an empty object rather than removing the key, and leaves no
    // accelerator list.
    p.wipe_execution_info();
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["nodes"][1]["exec_time"], json::object());
    EXPECT_FALSE(p.get_patched_data().contains("accelerator_validation"));
    p.add_execution_info(std::nullopt, json(), json(), 97344, 0.5, 0.25, 8.0, json());
    // 97344 cycles over the graph's 43264 + 5408 operations.
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["exec_time"].dump(),
              R"({"duration_ms":8.0,"cycles":97344,"cycles_by_macc":2.0,"init_time_ms":0.5,"install_time_ms":0.25,)"
              R"("percent_of_inference_time":100.0,"counters":null,"exec_layer_name":null})");
    // The id is matched against the nodes and is no position: "2" reaches the second node. The
    // node gets 10816 / 5408 = 2.0 cycles per operation and 2.0 / 8.0 = 25 percent, while the init
    // and install times of 7.0 are dropped to 0.0, as only the whole graph carries them.
    p.add_execution_info("2", json(), "dense", 10816, 7.0, 7.0, 2.0, json::array({1, 2}));
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["nodes"][1]["exec_time"].dump(),
              R"({"duration_ms":2.0,"cycles":10816,"cycles_by_macc":2.0,"init_time_ms":0.0,"install_time_ms":0.0,)"
              R"("percent_of_inference_time":25.0,"counters":[1,2],"exec_layer_name":"dense"})");
    // With "-" for the id, the node is looked up by name instead. Its share is still worked out,
    // 4.0 / 8.0 = 50 percent, but cycles_by_macc is set to 0 and not to 5 / 43264.
    p.add_execution_info("-", "conv2d_0", "c", 5, 0.0, 0.0, 4.0, json::array());
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["nodes"][0]["exec_time"]["cycles_by_macc"], 0);
    EXPECT_EQ(p.get_patched_data()["graphs"][0]["nodes"][0]["exec_time"]["percent_of_inference_time"], 50.0);
    // With neither an id nor a name there is no node to fill, so the record is appended to the
    // accelerator list. Two records with the same label stay two entries; they are not merged.
    p.add_execution_info("-", json(), "npu", 5, 0.0, 0.0, 2.0, json::array());
    p.add_execution_info("-", json(), "npu", 6, 0.0, 0.0, 2.0, json::array());
    EXPECT_EQ(p.get_patched_data()["accelerator_validation"].size(), 2u);
    // An id or a name that matches no node is an error, unlike the "-" without a name above.
    EXPECT_EQ(message_of<AssertionError>([&] { p.add_execution_info("12", json(), json(), 1, 0.0, 0.0, 1.0, json()); }),
              "Cannot find a layer with model_id = 12 when adding execution info");
    EXPECT_EQ(message_of<AssertionError>([&] { p.add_execution_info("-", "nope", json(), 1, 0.0, 0.0, 1.0, json()); }),
              "Cannot find a layer with name = nope when adding execution info");
}

// A run whose report holds a store (a one-layer network) and the fixture as its deployment info.
struct CInfoRun {
    // The order of the steps counts: the options are set before the report is made, and the
    // fixture is copied once the report has chosen json_file. The copy must come before the first
    // c_info_obj() call, which reads the file and keeps the result; copy_file also throws if the
    // target already exists.
    explicit CInfoRun(const char* command = "GENERATE", const char* name = "network") : ir(std::make_shared<const InstallationInfo>()) {
        dir = scratch.path();
        Context& c = ir.get_context();
        c.set_option("general.command", command);
        c.set_option("general.output_dir", dir.string());
        c.set_option("general.name", name);
        c.set_option("env._DEBUG", 0);
        auto net = make_owned<AINetwork>("net");
        ValueMap model;
        model.insert_or_assign("name", Value(std::string("net")));
        model.insert_or_assign("signature", Value(std::string("s")));
        net->set_model(std::move(model));
        AIGraphPtr g = net->add_graph(&c, "main", true);
        AILayerDescription d;
        d.name = "input_0";
        d.original_id = 0;
        d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4})};
        g->add_layer(make_layer<Input>(std::move(d)));
        ir.set_network(std::move(net));
        report = std::make_unique<Report>(c, *ir.get_solution());
        report->build(ir);
        fs::copy_file(kFixture, report->json_file);
        // The C side as the generated model's description gives it: three C layers.
        auto desc = std::make_unique<CModelReportDesc>(c, nullptr);
        // Three C layers, to go with the c_id values 0 to 2 in two_layer_record().
        desc->get_dict()["c_layers"] = json::array({json::object(), json::object(), json::object()});
        desc->get_dict()["c_arrays"] = json::array();
        report->get_c_graph_store()->set_c_graph_desc(std::move(desc));
        report->update_memory_footprint({{"series", "generic"}, {"weights", 5408}, {"activations", 2712}, {"io", json::array({0, 0})}});
    }
    // Members are destroyed in reverse order, so the report goes first, before the scratch folder
    // and before the ir whose context and solution it was built from. Keep ir at the top and
    // report at the bottom.
    AIIntermediateRepresentation ir;
    testing_support::TempDir scratch;
    fs::path dir;
    std::unique_ptr<Report> report;
};

// Three benchmark entries for two model nodes: the first one lists c_id 2 in extra_hybrids and so
// owns the third. The parts add up to the totals, 600 + 300 + 100 = 1000 cycles and 2.0 + 1.0 +
// 1.0 = 4.0 ms; tests that edit the record rely on this shape.
json two_layer_record() {
    return json::parse(R"({"device": "x86 host", "duration_ms": 4.0, "cycles": 1000, "cycles_by_macc": 0.02,
        "init_time_ms": 0.5, "install_time_ms": 0.25, "layers": [
        {"desc": "conv", "c_id": 0, "m_id": 0, "node_name": "conv2d_0", "cycles": 600, "duration_ms": 2.0, "percentage": 50.0,
         "counters": [10, 20, 30], "extra_hybrids": [2]},
        {"desc": "dense", "c_id": 1, "m_id": 1, "node_name": "dense_1", "cycles": 300, "duration_ms": 1.0, "percentage": 25.0,
         "extra_hybrids": []},
        {"desc": "hybrid", "c_id": 2, "m_id": 0, "node_name": "conv2d_0_h", "cycles": 100, "duration_ms": 1.0, "percentage": 25.0,
         "counters": [1, 2], "extra_hybrids": []}]})");
}

using corvane::testing_support::FixedMetric;

TEST(ReportCInfoUpdate, PatchesFootprintExecutionAndValidation) {
    CInfoRun r;
    Report& rep = *r.report;
    rep.append_execution_report(json(), two_layer_record());
    r.ir.get_context().set_option("validate.val_from_json", true);
    r.ir.get_solution()->get_c_config()["json_c_net_out"] = json::array({json::array({"dense_1"}), 0, json::array()});
    MetricsInput in;
    in.n_samples = 10;
    OutputMetricsEntry e1;
    e1.desc = "x86 c-model #1";
    e1.n_metrics = {std::make_shared<FixedMetric>("acc", 0.9), std::make_shared<FixedMetric>("cos", 0.99)};
    // The copy shares the metric objects of the first entry, so both rows of the result carry the
    // same numbers and differ only in their description.
    OutputMetricsEntry e2 = e1;
    e2.desc = "X-cross #1";
    in.cats = MetricCategories{{"c-model", {e1}}, {"x-cross", {e2}}};
    rep.set_metrics(std::move(in));
    r.ir.get_context().set_option("validate.val_from_json", false);
    // Category, metric and index form the description "c-model (cos) #0", and the last value
    // becomes the entry's error.
    rep.set_final_val_error("c-model", "cos", 0, 0.99);

    // The update changes the document in memory only; the file changes with the save that follows.
    rep.update_c_info();
    rep.c_info_obj().save_to_json(rep.json_file);
    const json out = json::parse(slurp(rep.json_file));
    EXPECT_EQ(out["memory_footprint"].dump(),
              R"({"activations":2712,"weights":5408,"io":[0,0],"kernel_flash":null,"kernel_ram":null,"series":"generic",)"
              R"("toolchain":null,"toolchain_flash":null,"toolchain_ram":null})");
    EXPECT_EQ(out["environment"]["device"], "x86 host");
    const json& nodes = out["graphs"][0]["nodes"];
    // The hybrid entry's cycles, duration and counters are added to its owner's.
    EXPECT_EQ(nodes[0]["exec_time"].dump(),
              R"({"duration_ms":3.0,"cycles":700,"cycles_by_macc":0.01617973372781065,"init_time_ms":0.0,"install_time_ms":0.0,)"
              R"("percent_of_inference_time":75.0,"counters":[11,22],"exec_layer_name":"conv2d_0"})");
    // The dense entry has no counters in the record, which gives an empty list and not null.
    EXPECT_EQ(nodes[1]["exec_time"]["counters"], json::array());
    EXPECT_EQ(nodes[1]["exec_time"]["percent_of_inference_time"], 25.0);
    // The fixture's own metrics are gone, and the rows of both categories sit in a single entry.
    // Accuracy is turned into percent text, 0.9 to "90.00%", while the cosine stays a number.
    EXPECT_EQ(out["validation"].dump(),
              R"([{"mode":null,"device":null,"batches":null,"error":0.99,"description":"c-model (cos) #0","metrics":[)"
              R"({"desc":"x86 c-model #1","acc":"90.00%","rmse":null,"mae":null,"l2r":null,"mean":null,"std":null,"nse":null,"cos":0.99,"snr":null},)"
              R"({"desc":"X-cross #1","acc":"90.00%","rmse":null,"mae":null,"l2r":null,"mean":null,"std":null,"nse":null,"cos":0.99,"snr":null}]}])");

    JsonSchemaValidator(kSchema).validate(fs::path(rep.json_file));
    // Loaded again, the file writes back byte for byte; a second update gives the same file.
    const std::string first = slurp(rep.json_file);
    c_info::CInfoData again = c_info::CInfoData::from_file(rep.json_file);
    const fs::path copy = r.dir / "copy.json";
    again.save_to_json(copy);
    EXPECT_EQ(slurp(copy), first);
    // Repeating the update must replace and not accumulate: the hybrid's cycles are not added a
    // second time, and no second set of metric rows appears.
    rep.update_c_info();
    rep.c_info_obj().save_to_json(rep.json_file);
    EXPECT_EQ(slurp(rep.json_file), first);
}

// The document the generator has just written stands for its file, and for that file alone: a
// report whose file is another one since reads that one, and a document already read is kept.
TEST(ReportCInfoUpdate, AWrittenDocumentStandsForItsOwnFileOnly) {
    // The vendor_notes marker is not in the fixture, so its value tells which document a report
    // ended up with.
    json written = fixture();
    written["vendor_notes"] = "written";
    {
        CInfoRun r;
        gu::save_to_json(written, r.report->json_file, 2);
        r.report->written_c_info(written);
        EXPECT_EQ(r.report->c_info_obj().document()["vendor_notes"], "written");
    }
    {
        CInfoRun r;
        // Document and file differ on purpose, and json_file is moved before anything is read.
        // Getting "other" proves that the handed-over document is tied to the path it was given
        // for.
        r.report->written_c_info(written);  // the fixture stays in that file
        const fs::path other = r.dir / "other_c_info.json";
        json moved = fixture();
        moved["vendor_notes"] = "other";
        gu::save_to_json(moved, other, 2);
        r.report->json_file = other.string();
        EXPECT_EQ(r.report->c_info_obj().document()["vendor_notes"], "other");
    }
    {
        CInfoRun r;
        // This first access reads the fixture from disk and keeps it, so the document handed over
        // afterwards has no effect.
        EXPECT_FALSE(r.report->c_info_obj().document().contains("vendor_notes"));
        r.report->written_c_info(written);
        EXPECT_FALSE(r.report->c_info_obj().document().contains("vendor_notes"));
    }
}

// Each block builds its own run, because a report keeps its deployment info and the patches of one
// case would leak into the next.
TEST(ReportCInfoUpdate, FailuresAndSkippedSteps) {
    {
        CInfoRun r;
        r.report->update_c_info();  // no execution record: only the footprint changes
        const json& d = r.report->c_info_obj().patcher().get_patched_data();
        EXPECT_EQ(d["memory_footprint"]["weights"], 5408);
        // With no new results to write, the earlier validation and execution data must survive,
        // not be wiped.
        EXPECT_EQ(d["validation"], fixture()["validation"]);
        EXPECT_EQ(d["graphs"][0]["nodes"][1]["exec_time"], fixture()["graphs"][0]["nodes"][1]["exec_time"]);
    }
    {
        CInfoRun r;
        json rec = two_layer_record();
        rec["layers"][0]["extra_hybrids"] = json::array();  // three entries for two executed nodes
        r.report->append_execution_report(json(), rec);
        EXPECT_EQ(message_of<AssertionError>([&] { r.report->update_c_info(); }),
                  "Executed layers and benchmarked layers sizes mismatch");
        // The steps before the per-layer part stay done.
        EXPECT_EQ(r.report->c_info_obj().patcher().get_patched_data()["environment"]["device"], "x86 host");
    }
    {
        CInfoRun r;
        json rec = two_layer_record();
        // The layers still have durations of their own, so the share would divide by zero; it is
        // set to 0.0 instead.
        rec["duration_ms"] = 0.0;  // nothing measured for the whole graph
        r.report->append_execution_report(json(), rec);
        r.report->update_c_info();
        EXPECT_EQ(r.report->c_info_obj().patcher().get_patched_data()["graphs"][0]["nodes"][0]["exec_time"]["percent_of_inference_time"], 0.0);
    }
    {
        CInfoRun r("VALIDATE");
        r.report->set_ozmirn_rt(true);
        r.ir.get_context().set_option("validate.val_from_json", false);
        json rec = two_layer_record();
        // The "-" id marks an entry that belongs to no model node. Two of the three entries carry
        // it, and two records are expected in the accelerator list.
        rec["layers"][0]["m_id"] = "-";
        rec["layers"][1]["m_id"] = "-";
        r.report->append_execution_report(json(), rec);
        r.report->update_c_info();  // NPU flow: no epochs needed, records go to the accelerator list
        EXPECT_EQ(r.report->c_info_obj().patcher().get_patched_data()["accelerator_validation"].size(), 2u);
        // Under the VALIDATE command the report picks a file name ending in _valid; only part of
        // the path is compared, since json_file includes the scratch folder.
        EXPECT_NE(r.report->json_file.find("network_c_info_valid.json"), std::string::npos);
    }
}

}  // namespace
