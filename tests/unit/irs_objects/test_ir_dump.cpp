// The container's debug dump: the network's layers dumped one by one in graph order, as one
// indented text, also written to the output folder in debug mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "core/logging.hpp"
#include "unit/support/tflite_fixture.hpp"

using namespace corvane;

namespace {

// A layer whose dump writes a few fixed lines through its logger, or fails its check.
class FakeLayer : public Input {
public:
    FakeLayer(AILayerDescription d, bool fail) : AILayer(std::move(d), {}, ValueMap{}), Input(AILayerDescription{}), fail_(fail) {}
    void dump() const override {
        Logger* log = get_logger();
        ASSERT_NE(log, nullptr);
        log->debug(fmt::format("-->Layer {} ({})", get_name(), get_type()));
        log->debug("-->Predecessors");
        log->debug("0: x(0)");
        log->debug("<--");
        if (fail_) throw AssertionError(fmt::format("[{}] Shape of weights is not consistent", get_name()));
        log->debug("Optimized: []");
        log->debug("<--");
    }
    bool fail_;
};

std::shared_ptr<FakeLayer> fake(const std::string& name, bool fail = false) {
    AILayerDescription d;
    d.name = name;
    d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4})};
    return make_layer<FakeLayer>(std::move(d), fail);
}

struct Fixture {
    explicit Fixture(bool fail_second = false) : ir(std::make_shared<const InstallationInfo>()) {
        auto net = make_owned<AINetwork>("net");
        graph = net->add_graph(&ir.get_context(), "main", true);
        a = fake("conv_1");
        b = fake("dense_2", fail_second);
        graph->add_layer(a);
        graph->add_layer(b, {{a, 0}});
        ir.set_network(std::move(net));
        ir.get_context().set_option("general.name", "net");
    }
    AIIntermediateRepresentation ir;
    AIGraphPtr graph;
    std::shared_ptr<FakeLayer> a, b;
};

using corvane::testing_support::slurp;

const char* kGolden =
    "Network net\n"
    "Graph 0 (2 layers)\n"
    "Layer conv_1 (Identity)\n"
    "   Predecessors\n"
    "      0: x(0)\n"
    "   Optimized: []\n"
    "Layer dense_2 (Identity)\n"
    "   Predecessors\n"
    "      0: x(0)\n"
    "   Optimized: []\n";

}  // namespace

TEST(IrDump, LayersAreDumpedInGraphOrderAsOneText) {
    Fixture f;
    Logger own("own");
    f.a->set_logger(&own);
    LoggerFormatter::indentation_level = 6;  // whatever the console is at
    const std::string text = f.ir.dump();
    const std::size_t at = text.find("Network net\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), kGolden);
    EXPECT_NE(text.find("general.name = \"net\""), std::string::npos);
    // The layers' own loggers and the shared indentation are given back.
    EXPECT_EQ(f.a->get_logger(), &own);
    EXPECT_EQ(f.b->get_logger(), nullptr);
    EXPECT_EQ(LoggerFormatter::indentation_level, 6);
    LoggerFormatter::reset();
}

TEST(IrDump, DebugModeWritesTheTextIntoTheOutputFolder) {
    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "ir_dump_test_out" / "nested";
    std::filesystem::remove_all(dir.parent_path());
    {
        Fixture f;
        f.ir.get_context().set_option("general.output_dir", dir.string());
        const std::string text = f.ir.dump();  // not in debug mode: nothing written
        EXPECT_FALSE(std::filesystem::exists(dir / "net_ir_dump.txt"));
        f.ir.get_context().set_option("env._DEBUG", true);
        const std::string debug_text = f.ir.dump();
        EXPECT_EQ(debug_text.substr(debug_text.find("Network")), text.substr(text.find("Network")));
        EXPECT_EQ(slurp(dir / "net_ir_dump.txt"), debug_text);
    }
    {
        // A failing consistency check reaches the caller; the previous file stays whole and
        // the loggers and indentation are given back.
        Fixture f(true);
        f.ir.get_context().set_option("general.output_dir", dir.string());
        f.ir.get_context().set_option("env._DEBUG", true);
        const std::string before = slurp(dir / "net_ir_dump.txt");
        LoggerFormatter::reset();
        try {
            f.ir.dump();
            FAIL() << "the failing check was swallowed";
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), "[dense_2] Shape of weights is not consistent");
        }
        EXPECT_EQ(slurp(dir / "net_ir_dump.txt"), before);
        EXPECT_FALSE(std::filesystem::exists(dir / "net_ir_dump.txt.tmp"));
        EXPECT_EQ(f.b->get_logger(), nullptr);
        EXPECT_EQ(LoggerFormatter::indentation_level, 0);
    }
    std::filesystem::remove_all(dir.parent_path());
}

TEST(IrDump, WithoutNetworkOnlyTheContainer) {
    AIIntermediateRepresentation ir(std::make_shared<const InstallationInfo>());
    const std::string text = ir.dump();
    EXPECT_EQ(text.rfind("AIIntermediateRepresentation (no network)\n", 0), 0u);
    EXPECT_EQ(text.find("Network"), std::string::npos);
}

TEST(IrDump, RealLayerDumpsOfASmallNetworkMatchTheGoldenText) {
    AIIntermediateRepresentation ir(std::make_shared<const InstallationInfo>());
    auto net = make_owned<AINetwork>("net");
    AIGraphPtr graph = net->add_graph(&ir.get_context(), "main", true);
    AILayerDescription d;
    d.name = "input_0";
    d.original_id = 0;
    d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4})};
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    auto input = make_layer<Input>(std::move(d));
    input->set_context(&ir.get_context());
    input->set_graph(graph.get());
    input->set_order(1);
    graph->add_layer(input);
    ir.set_network(std::move(net));
    const std::string text = ir.dump();
    const std::string golden =
        "Network net\n"
        "Graph 0 (1 layers)\n"
        "Layer input_0 (Input)\n"
        "   ID 0 - order 1\n"
        "   Predecessors\n"
        "   Successors\n"
        "   Output shape: [(BATCH: 1, CH: 4)]\n"
        "   Formats\n"
        "      out_0: (FLOAT, 32 bit, C Size: 32 bits)\n"
        "   Optimized: []\n";
    const std::size_t at = text.find("Network net\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), golden);
}
