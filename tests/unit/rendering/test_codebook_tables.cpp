// The table of a codebook array: its size follows the width of its indices (the run-time kernel
// finds it that far before them), the weight pool records where it starts, and the deployment
// information reads that record.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "passes/backend/reports/conversion_report_logger.hpp"
#include "passes/middleend/rendering/compressor.hpp"
#include "passes/middleend/rendering/lite_renderers.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"
#include "irs/report/c_info_builder.hpp"
#include "utilities/compression_utilities.hpp"

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

Value codebook_record(std::int64_t elements, std::int64_t entries, std::int64_t bits) {
    NdArray idx(DType::UInt16, {elements});
    for (std::int64_t i = 0; i < elements; ++i) idx.set_int(i, i % std::min<std::int64_t>(entries, 1 << bits));
    ValueMap rec;
    rec.insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(idx))));
    rec.insert_or_assign("lut", Value(std::make_shared<NdArray>(NdArray::arange(0.0, double(entries), 1.0, DType::Float32))));
    rec.insert_or_assign("bits", Value(bits));
    return Value(std::move(rec));
}

template <typename P>
AIPassOutcome run(Net& n) {
    P pass;
    pass.initialize(n.ir);
    if (!pass.has_to_be_executed()) return AIPassOutcome::UNCHANGED;
    return pass.exec();
}

}  // namespace

// A table of another size than its indices' width asks would be read from the wrong bytes.
TEST(CodebookTables, ATableThatDoesNotMatchItsIndexWidthIsRefused) {
    struct Case {
        std::int64_t entries, bits, alignment;
        std::string message;  // empty: rendered, table then data
    };
    for (const Case& c : {Case{16, 4, 4, ""}, Case{256, 8, 4, ""},
                          Case{256, 4, 4, "Look-up table of w_array renders to 1024 bytes: 64 expected for 4-bit indices"},
                          Case{16, 8, 4, "Look-up table of w_array renders to 64 bytes: 1024 expected for 8-bit indices"},
                          // An alignment beyond the table pads it: the kernel would miss the indices.
                          Case{16, 4, 128, "Look-up table of w_array renders to 128 bytes: 64 expected for 4-bit indices"}}) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.bits) + " bits");
        AIArray a("w_array", ArrayAttributes{{"fmt", std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, int(c.bits))},
                                             {"elements", 40},
                                             {"params", codebook_record(40, c.entries, c.bits)}});
        ParamsRenderer pass;
        try {
            const std::int64_t size = pass.render_array(a, "little", c.alignment);
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(size, cou::codebook_table_bytes(c.bits) + (40 * c.bits / 8 + c.alignment - 1) / c.alignment * c.alignment);
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(cou::codebook_table_bytes(4), 64);
    EXPECT_EQ(cou::codebook_table_bytes(8), 1024);
}

// The pool places the table, then the indices; the array record says where the table starts
// and the deployment information's buffer covers both from there.
TEST(CodebookTables, ThePoolRecordsWhereTheTableStartsAndTheDeploymentInfoReadsIt) {
    Net n;
    conv_dense_add(n);
    // dense_w (32 x 32) as 4-bit codes into a 16-entry table, after conv_w's 4 bytes.
    AITensorPtr w;
    for (const auto& t : graph_tensors(*n.graph))
        if (t->get_name() == "dense_w") w = t;
    ASSERT_TRUE(w);
    const AIArrayPtr a = w->get_arrays().front();
    a->set_attribute("params", ArrayAttr(codebook_record(1024, 16, 4)));
    a->set_attribute("fmt", std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, 4));
    ASSERT_EQ(run<ParamsRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<NetNodesRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<ParamsBuffersGenerator>(n), AIPassOutcome::SUCCESS);
    bool seen = false;
    for (const auto& r : n.conf().at(std::string(labels::ARRAYS))) {
        if (r.at("name") != "dense_w_array") {
            EXPECT_FALSE(r.contains("lut_offset")) << r.at("name");
            continue;
        }
        seen = true;
        EXPECT_EQ(r.at("lut_offset"), 4);
        EXPECT_EQ(r.at("offset"), 4 + 64);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(n.conf().at(std::string(labels::WEIGHTS)).at("size"), 4 + 64 + 512);

    CInfoRunDescription run_desc;
    run_desc.model_name = "network";
    const json info = build_c_info(n.conf(), run_desc);
    seen = false;
    for (const auto& b : info.at("buffers")) {
        if (b.at("name") != "dense_w_array") continue;
        seen = true;
        EXPECT_EQ(b.at("format"), "lut_4_float32");
        EXPECT_EQ(b.at("offset"), 4);
        EXPECT_EQ(b.at("size_bytes"), 64 + 512);
    }
    EXPECT_TRUE(seen) << info.at("buffers").dump();
}

// The summary the debug report prints: a factor per compressed layer, by layer name.
TEST(CompressionComputer, GivesEachCompressedLayerItsFactorByName) {
    Net n;
    n.context().set_option("generate.compress", "high");
    conv_dense_add(n);
    for (const auto& t : graph_tensors(*n.graph))
        if (t->get_name() == "dense_w") {
            t->get_arrays().front()->set_attribute("params", ArrayAttr(codebook_record(1024, 16, 4)));
            t->get_arrays().front()->set_attribute("fmt", std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, 4));
        }
    ASSERT_EQ(run<ParamsRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<CompressionComputer>(n), AIPassOutcome::SUCCESS);
    // dense: 1024 floats (4096 B) against 512 B of 4-bit indices and a 64 B table; conv_w: 3 int8.
    const json& summary = n.conf().at("compression");
    EXPECT_DOUBLE_EQ(summary.at("factor").get<double>(), (4096.0 + 3) / (576 + 3));
    ASSERT_TRUE(summary.at("layers").is_object()) << summary.dump();
    EXPECT_EQ(summary.at("layers").size(), 1u);
    EXPECT_DOUBLE_EQ(summary.at("layers").at("dense").get<double>(), 4096.0 / 576);

    // The debug summary reads it (a run of its own: debug level 2 dumps a whole graph).
    testing_support::PassRun report;
    json conf = n.conf();
    conf["Macc"] = 10;
    conf[std::string(labels::WEIGHTS)]["size"] = 579;
    conf[std::string(labels::ACTIVATIONS)]["size"] = 64;
    conf[std::string(labels::ACTIVATIONS)]["min_size"] = 64;
    report.ir.get_solution()->get_c_config() = conf;
    report.context().set_option("env._DEBUG", 2);
    ConversionReportLogger logger;
    logger.initialize(report.ir);
    ASSERT_TRUE(logger.has_to_be_executed());
    ASSERT_EQ(logger.exec(), AIPassOutcome::SUCCESS);
    EXPECT_NE(report.console.text().find("   dense: 7.111\n"), std::string::npos) << report.console.text();
}
