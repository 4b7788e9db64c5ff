// Golden texts of the report tables on the fixture pair (tests/fixtures/reports and the
// hand-built network of support/report_fixture.hpp), byte for byte.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/report/model_report_store.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/report_fixture.hpp"
#include "utilities/logger_writer.hpp"

namespace unity_test_report_tables {

using namespace corvane;
using corvane::testing_support::NetFixture;
using corvane::testing_support::kNetCGraphSection;
using corvane::testing_support::kNetComplexitySections;
using corvane::testing_support::kNetRunSummaryHead;
using corvane::testing_support::kNetRunSummaryTail;
using json = nlohmann::ordered_json;

namespace {

// Runs one print call on a fresh writer and returns the text, so each comparison covers exactly
// what that call wrote, blanks and line ends included.
std::string printed(const std::function<void(LoggerWriter&)>& f) {
    LoggerWriter w;
    f(w);
    return w.str();
}

// Checks the figures the store takes over after build and update. The totals are sums over the
// layers: 124 + 2600 = 2724 bytes and 6912 + 2570 = 9482 MACCs.
TEST(ReportTables, StoreUpdateFromTheDeploymentInfo) {
    NetFixture f;
    f.build_and_update();
    // The reference is used again after the second update, which therefore has to refill this
    // store and not replace it.
    ModelReportStore& s = *f.report->get_c_graph_store();
    EXPECT_EQ(s._model_inputs, std::vector<std::string>{"input_0"});
    EXPECT_EQ(s._model_outputs, std::vector<std::string>{"dense_2"});
    EXPECT_EQ(s._model_hash, "0x5eed");
    EXPECT_EQ(s._c_size, 2724);
    EXPECT_EQ(s._c_ram_size, 512);
    EXPECT_EQ(s._c_n_macc, 9482);
    EXPECT_EQ(s._c_ram_io_size, (std::pair<long long, long long>{0, 0}));
    EXPECT_EQ(s._c_date_time, "2026-12-19 10:00:00");
    EXPECT_EQ(s._zutorek_version, "1.0.0");
    // The stored type text has no C layer id; the detailed table appends it, so "Dense_[o]" is
    // printed there as "Dense_[o][1]".
    EXPECT_EQ(s.graph_desc()[2].c_type, std::vector<std::string>{"Dense_[o]"});
    EXPECT_EQ(s.graph_desc()[1].c_type, std::vector<std::string>{"Conv2D_"});
    EXPECT_EQ(s.graph_desc()[1].c_size, 124);
    EXPECT_EQ(s.get_memory_footprint()->dump(), R"({"series":"generic","weights":2724,"activations":512,"io":[0,0]})");
    // A second update describes the same C model: nothing doubles.
    f.report->update();
    // Ids and sizes have to be reset before they are collected again. Otherwise the list would
    // become {0, 0} and the size 124 + 124 = 248.
    EXPECT_EQ(s.graph_desc()[1].c_id, std::vector<long long>{0});
    EXPECT_EQ(s.graph_desc()[1].c_size, 124);
    EXPECT_EQ(s.graph_desc()[2].c_n_macc, 2570);
}

TEST(ReportTables, ImportedModelPlainAndDetailed) {
    NetFixture f;
    f.build_and_update();
    // Level 0 prints the imported side alone. Columns are padded to fixed widths and each row ends
    // in a blank, so a longer name or number can move a whole column of the expected text.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "graph", 0); }),
              "\n"
              "Model name - net.tflite\n"
              "------ --------------------------- ------------------- ------------- ------- -------------- \n"
              "m_id   layer (original)            oshape              param/size       macc   connected to \n"
              "------ --------------------------- ------------------- ------------- ------- -------------- \n"
              "0      input_0 (INPUT)             [b:1,h:8,w:8,c:3]                                        \n"
              "------ --------------------------- ------------------- ------------- ------- -------------- \n"
              "1      conv2d_1 (CONV_2D)          [b:1,h:8,w:8,c:4]   112/124         6,912        input_0 \n"
              "------ --------------------------- ------------------- ------------- ------- -------------- \n"
              "2      dense_2 (FULLY_CONNECTED)   [b:1,c:10]          2,570/2,600     2,570       conv2d_1 \n"
              "------ --------------------------- ------------------- ------------- ------- -------------- \n"
              "model: macc=9,482 weights=2,724 activations=-- io=--\n");
    // Level 2 adds the layer type and the C columns, and the last line pairs both sides as
    // model/c-model. "--" marks a figure that the imported side does not have. Here both sides
    // have equal sizes and MACC counts, and the c_size and c_macc cells are blank.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "graph", 2); }),
              "\n"
              "Model name - net.tflite\n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "m_id   layer (type,original)              oshape              param/size       macc   connected to   | c_size   c_macc   c_type         \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "0      input_0 (Input, INPUT)             [b:1,h:8,w:8,c:3]                                          |                   \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "1      conv2d_1 (Conv2D, CONV_2D)         [b:1,h:8,w:8,c:4]   112/124         6,912        input_0   |                   Conv2D_[0]     \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "2      dense_2 (Dense, FULLY_CONNECTED)   [b:1,c:10]          2,570/2,600     2,570       conv2d_1   |                   Dense_[o][1]   \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "model/c-model: macc=9,482/9,482  weights=2,724/2,724  activations=--/512 io=--/0\n");
    // The NPU run time shows the plain table at any level.
    f.report->set_ozmirn_rt(true);
    // The flag stays set on this report, so this check comes last. The column title "c_size"
    // occurs only in the detailed table, which makes it a sufficient marker.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "graph", 2); }).find("c_size"), std::string::npos);
}

}  // namespace

namespace {

TEST(ReportTables, OperationCountsAndComplexity) {
    NetFixture f;
    f.build_and_update();
    // The section opens with an empty line that the shared constant does not contain, so it is put
    // in front here.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "complexity", 0); }),
              std::string("\n") + kNetComplexitySections);
}

}  // namespace

namespace {

TEST(ReportTables, RunSummaryWithSegmentsNoteAndPools) {
    NetFixture f;
    f.build_and_update();
    // The output directory line ends in the name of this test and therefore stands here, between
    // the shared head and tail. If the test is renamed, compare this line again, including its
    // padding.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "header", 0); }),
              std::string("\n") + kNetRunSummaryHead +
              "output dir         :   corvane_report_RunSummaryWithSegmentsNoteAndPools                             \n" +
              kNetRunSummaryTail);
}

}  // namespace

namespace {

TEST(ReportTables, CGraphSummaryArraysAndLayers) {
    NetFixture f;
    f.build_and_update();
    // Unlike in the other section tests, nothing is put in front: the constant has to hold the
    // complete text from its first character.
    EXPECT_EQ(printed([&](LoggerWriter& w) { f.report->print_sections(w, "c-graph", 0); }),
              kNetCGraphSection);
}

}  // namespace

}  // namespace unity_test_report_tables
