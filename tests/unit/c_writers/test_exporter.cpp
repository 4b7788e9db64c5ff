// The validation archives of an exported model: names and order of the collected arrays, the
// refusals, the intermediate-array names and the fixed-point archives.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/backend/c_writers/exporter.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::stand_in;
using json = nlohmann::ordered_json;

namespace corvane {
namespace {

// Brings _generate_npz into public reach through the using-declaration, so the tests call it
// directly. The two overrides only complete the class and do no work, because no test here runs
// the exporter as a pass.
class TestExporter final : public Exporter {
public:
    TestExporter() : Exporter(AIPassType::ONNX_AND_JSON_EXPORTER) {}
    using Exporter::_generate_npz;

protected:
    AIPassOutcome _exec() override { return AIPassOutcome::UNCHANGED; }
    bool _has_to_be_executed() override { return false; }
};

// The graph has two inputs and one output, and that decides which arrays an archive must hold:
// c_inputs_1, c_inputs_2 and c_outputs_1. Only the output's format can be chosen.
struct ExportRun : CWriterRun {
    explicit ExportRun(AIFormatPtr out_format = AIFormat::get_default_float32()) {
        // Off by default, so only the plain archive is expected. The fixed-point tests turn it on
        // after construction, which still takes effect because the option is not settled by
        // initialize().
        context().set_option("export-onnx.qmn", false);
        auto net = make_owned<AINetwork>("net");
        auto graph = net->add_graph(&context(), "main", true);
        auto a = stand_in("in_a", AILayerType::INPUT), b = stand_in("in_b", AILayerType::INPUT), o = stand_in("add");
        a->set_format("out_0", AIFormat::get_default_float32());
        b->set_format("out_0", AIFormat::get_default_float32());
        o->set_format("out_0", out_format);
        graph->add_layer(a);
        graph->add_layer(b);
        graph->add_layer(o, {{a, 0}, {b, 0}});
        graph->set_output_layers(std::vector<AILayerPtr>{o});
        // The move empties net, so the graph has to be complete by now. The exporter is
        // initialized last, on an IR that already holds the network.
        ir.set_network(std::move(net));
        exporter.initialize(ir);
    }
    // Each call writes the same val.npz, so a second call in one test replaces the first archive.
    // Use the first before asking for another.
    fs::path archive(const NpzMembers& members) {
        const fs::path p = out / "val.npz";
        save_npz(p, members);
        return p;
    }
    // Keeps the order in which the archive stores its members, which is what the order checks
    // compare.
    std::vector<std::string> names(const fs::path& p) {
        std::vector<std::string> n;
        for (const auto& [k, v] : load_npz(p)) n.push_back(k);
        return n;
    }
    TestExporter exporter;
};

// The list gives the values, not the shape: f32({3}) is a one-element array holding 3.
NdArray f32(std::vector<double> v) { return NdArray::from_doubles(v, {std::int64_t(v.size())}, DType::Float32); }

TEST(Exporter, CollectsInputsAndOutputsInOrder) {
    ExportRun run;
    // The members are shuffled on purpose and "other" fits no collected name. The result must come
    // out sorted by role and number, without it.
    const fs::path in = run.archive({{"c_outputs_1", f32({3})}, {"c_inputs_2", f32({2})}, {"c_inputs_1", f32({1})},
                                     {"other", f32({9})}});
    run.exporter._generate_npz({in.string()}, "net.tflite", "1.2", run.out.string(), 8, json::object(), false);
    EXPECT_EQ(run.names(run.out / "net_OE_1.2.npz"), (std::vector<std::string>{"c_inputs_1", "c_inputs_2", "c_outputs_1"}));
    EXPECT_FALSE(fs::exists(run.out / "net_OE_1.2_qmn.npz"));

    // A single m_ array is enough to be collected ahead of the c_ ones. The missing m_inputs_2 and
    // m_outputs_1 raise nothing while the fixed-point option is off.
    const fs::path in2 = run.archive({{"c_inputs_1", f32({1})}, {"c_inputs_2", f32({2})}, {"c_outputs_1", f32({3})},
                                      {"m_inputs_1", f32({4})}});
    // A model path with folders: the archive still lands in the output folder.
    run.exporter._generate_npz({in2.string()}, "/elsewhere/models/net.tflite", "1.2", run.out.string(), 8,
                               json::object(), false);
    const auto got = load_npz(run.out / "net_OE_1.2.npz");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, "m_inputs_1");
    // The value 4 shows that the array moved together with its name, not just that the names were
    // reordered.
    EXPECT_EQ(got[0].second.get(0), 4.0);
    EXPECT_EQ(got[1].first, "c_inputs_1");
    EXPECT_FALSE(fs::exists("/elsewhere/models/net_OE_1.2.npz"));
}

TEST(Exporter, Refusals) {
    ExportRun run;
    const fs::path in = run.archive({{"c_inputs_1", f32({1})}, {"c_outputs_1", f32({3})}});
    // The three data files are never created, so their refusal comes from the name alone: the text
    // after the last dot, or the whole name when there is no dot. The last case passes the file
    // checks and fails on the second graph input.
    struct Case {
        std::vector<std::string> files;
        const char* message;
    } cases[] = {
        {{in.string(), in.string()}, "Number of input files 2"},
        {{"data.npy"}, "Validation inputs in npy format not supported"},
        {{"data.xnpz"}, "Validation inputs in xnpz format not supported"},
        {{"datanpz"}, "Validation inputs in datanpz format not supported"},
        {{in.string()}, "c_inputs_2 not found in "},
    };
    for (const auto& c : cases) {
        try {
            run.exporter._generate_npz(c.files, "net.tflite", "1", run.out.string(), 8, json::object(), false);
            ADD_FAILURE() << "accepted " << c.files[0];
        } catch (const ValueError& e) {
            // rfind at position 0 is a prefix test, so the part of the message that depends on the
            // path stays out of the comparison.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // Holds for the last case too, where c_inputs_1 is present and only the next array is missing:
    // nothing is written before the collection is complete.
    EXPECT_FALSE(fs::exists(run.out / "net_OE_1.npz"));
}

TEST(Exporter, IntermediateArraysTakeTheLayerNames) {
    ExportRun run;
    const fs::path in = run.archive({{"m_5", f32({1})},
                                     {"c_intermediate_5", f32({2})},
                                     {"xm_3", f32({3})},
                                     {"m_9", f32({4})},
                                     {"c_inputs_1", f32({5})},
                                     {"c_inputs_2", f32({6})},
                                     {"c_outputs_1", f32({7})}});
    // The first layer name in a list is the one used, so m_5 becomes tflite_5_conv1 and "x" is
    // ignored. c_intermediate_5 finds its layer under the m_intermediate_5 key but keeps its own
    // prefix. m_9 has no entry and is left out.
    const json assoc = {{"m_5", {"conv1", "x"}}, {"m_intermediate_5", {"relu2"}}, {"xm_3", {"pool"}}};
    run.exporter._generate_npz({in.string()}, "net.tflite", "2", run.out.string(), 8, assoc, true);
    EXPECT_EQ(run.names(run.out / "net_OE_2.npz"),
              (std::vector<std::string>{"tflite_5_conv1", "c_intermediate_5_relu2", "xtflite_3_pool", "c_inputs_1",
                                        "c_inputs_2", "c_outputs_1"}));
}

TEST(Exporter, FixedPointArchives) {
    // Output in int8 with scale 2^-4: its real values are already Q3.4 numbers, so the signed
    // Q.n archive holds the codes themselves.
    auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.0625},
                                               std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    ExportRun run(s8);
    run.context().set_option("export-onnx.qmn", true);
    // Covers both ends of the int8 range: with scale 0.0625, -128 stands for -8.0 and 127 for
    // 7.9375, which are exactly the limits of Q3.4.
    const NdArray codes = NdArray::from_int64s({-128, -3, 0, 5, 127}, {5}, DType::Int8);
    const fs::path in = run.archive({{"c_inputs_1", f32({1})}, {"c_inputs_2", f32({2})}, {"c_outputs_1", codes},
                                     {"m_inputs_1", f32({0.5})}, {"m_inputs_2", f32({-1.25})}, {"m_outputs_1", codes}});
    // The 16 is the bit width that names the _qmn_16 archive and gives its Int16 output.
    run.exporter._generate_npz({in.string()}, "net.tflite", "1.2", run.out.string(), 16, json::object(), false);
    const auto qmn = load_npz(run.out / "net_OE_1.2_qmn.npz");
    // Three of the six arrays remain, and the values below show that the inputs are the m_ ones:
    // 0.5 and -1.25, not 1 and 2.
    ASSERT_EQ(qmn.size(), 3u);
    EXPECT_EQ(qmn[0].second.get(0), 0.5);  // float: unchanged
    EXPECT_EQ(qmn[1].second.get(0), -1.25);
    EXPECT_EQ(qmn[2].second.dtype(), DType::Int8);
    EXPECT_EQ(qmn[2].second.to_int64s(), codes.to_int64s());
    EXPECT_EQ(load_npz(run.out / "net_OE_1.2_qmn_nn.npz")[2].second.dtype(), DType::Int8);
    EXPECT_EQ(load_npz(run.out / "net_OE_1.2_qmn_16.npz")[2].second.dtype(), DType::Int16);
}

TEST(Exporter, FixedPointNeedsTheModelSideArrays) {
    ExportRun run;
    run.context().set_option("export-onnx.qmn", true);
    const fs::path in = run.archive({{"c_inputs_1", f32({1})}, {"c_inputs_2", f32({2})}, {"c_outputs_1", f32({3})}});
    EXPECT_THROW(run.exporter._generate_npz({in.string()}, "net.tflite", "1", run.out.string(), 8, json::object(), false),
                 KeyError);
    // The plain archive is written before the fixed-point step looks for the m_ arrays, so it
    // survives the KeyError while no _qmn file appears.
    EXPECT_TRUE(fs::exists(run.out / "net_OE_1.npz"));
    EXPECT_FALSE(fs::exists(run.out / "net_OE_1_qmn.npz"));
}

}  // namespace
}  // namespace corvane
