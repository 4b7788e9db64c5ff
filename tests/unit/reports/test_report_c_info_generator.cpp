// The deployment-info file written right after the C code: built from the network description
// c_conf and the network, checked against the schema, reloaded and written back unchanged.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/reports/c_info_generator.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/report_fixture.hpp"
#include "irs/report/c_info_builder.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/json_schema_validator.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_report_c_info_generator {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::NetFixture;
using json = nlohmann::ordered_json;

namespace {

const fs::path kFixtures = fs::path(CORVANE_FIXTURES_DIR) / "reports";
const fs::path kSchema = fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json";

using corvane::testing_support::slurp;

// The result is an ordered_json, which keeps the key order of the file and compares objects in
// that order. The equality checks below therefore also fail when the same fields come out in
// another order.
json load(const fs::path& p) { return json::parse(slurp(p)); }

// The fixture network with the c_conf of its generated C code.
struct GeneratedNet : NetFixture {
    // The base is built first, so the solution already exists when its c_conf is replaced here.
    // The time is pinned because a test may build the info twice, once inside the pass and once
    // for the comparison, and both have to give the same text; the destructor releases it, also
    // after an early ASSERT.
    explicit GeneratedNet(const char* command = "GENERATE") : NetFixture(command) {
        ir.get_solution()->get_c_config() = load(kFixtures / "net_c_conf.json");
        gu::set_fixed_timestamp("2026-12-19 10:00:00");
    }
    ~GeneratedNet() { gu::set_fixed_timestamp(""); }

    // Each call uses its own pass object, which is gone when the outcome is returned. Exceptions
    // from initialize and exec pass through, which the broken-link cases rely on.
    AIPassOutcome run_pass() {
        CInfoGenerator pass;
        pass.initialize(ir);
        return pass.exec();
    }
};

// The graph, buffers and the used pools agree with the hand-written deployment info of the same
// network (tests/fixtures/reports/net_c_info.json), written independently of this code.
TEST(CInfoGenerator, DescribesTheScheduledCLayersBuffersAndPools) {
    GeneratedNet f;
    const json info = f.ir.get_dict_c_info();
    const json expected = load(kFixtures / "net_c_info.json");
    JsonSchemaValidator(kSchema).validate(info);

    EXPECT_EQ(info["json_schema_version"], "2.0");
    EXPECT_EQ(info["graphs"], expected["graphs"]);
    ASSERT_EQ(info["buffers"].size(), expected["buffers"].size());
    for (std::size_t i = 0; i < info["buffers"].size(); ++i) {
        // A copy, so that taking shape_map out leaves info whole: the hand-written buffers have no
        // such key, and the check after the loop still reads it from buffer 0.
        json b = info["buffers"][i];
        ASSERT_TRUE(b.contains("shape_map")) << i;
        b.erase("shape_map");
        EXPECT_EQ(b, expected["buffers"][i]) << i;
    }
    EXPECT_EQ(info["buffers"][0]["shape_map"], json({"BATCH", "H", "W", "CH"}));

    // Pools: the two used ones as written by hand (the weight pool keeps its own id in its
    // section), and the unused external pool with nothing placed in it.
    const json& pools = info["memory_pools"];
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[0], expected["memory_pools"][0]);
    // Three pools come out against two written by hand. The unused ram_ext sits in between, so the
    // hand-written pool 1 is compared with pools[2], after its id is set to 0.
    json weights = expected["memory_pools"][1];
    weights["id"] = 0;
    EXPECT_EQ(pools[2], weights);
    EXPECT_EQ(pools[1]["name"], "ram_ext");
    EXPECT_EQ(pools[1]["used_bytes"], 0);
    EXPECT_EQ(pools[1]["buffers"], json::array());
    EXPECT_TRUE(pools[1]["activation_alignment"].is_null());

    const json& env = info["environment"];
    EXPECT_EQ(env["tools"][0]["name"], "Corvane.Core");
    EXPECT_EQ(env["tools"][0]["input_model"], expected["environment"]["tools"][0]["input_model"]);
    EXPECT_EQ(env["tools"][0]["arguments"], "generate -m net.tflite -n net");
    EXPECT_EQ(env["generated_model"], expected["environment"]["generated_model"]);
    EXPECT_EQ(env["network_signature"], "0xc0de");
    // These sections are present but null at this stage. The report pass fills them in later, for
    // instance memory_footprint after GENERATE and validation after VALIDATE.
    for (const char* k : {"memory_footprint", "power_estimates", "validation"}) EXPECT_TRUE(info[k].is_null()) << k;
}

TEST(CInfoGenerator, FileValidatesReloadsAndWritesBackByteIdentically) {
    GeneratedNet f;
    const fs::path folder = f.dir / "deeper" / "out";
    f.context().set_option("general.output_dir", folder.string());
    // json_file is worked out when a Report is constructed, so the fixture's report still points
    // at the folder it was built with. A second Report picks up the new output_dir, and only its
    // path is taken over.
    Report fresh(f.context(), *f.ir.get_solution());
    f.report->json_file = fresh.json_file;
    ASSERT_FALSE(fs::exists(folder));

    // The folder and its parent are missing up to here, so the pass has to create both levels.
    // UNCHANGED is its normal outcome, even though it writes a file.
    EXPECT_EQ(f.run_pass(), AIPassOutcome::UNCHANGED);
    const fs::path file = folder / "net_c_info.json";
    ASSERT_EQ(fs::path(f.report->json_file), file);
    ASSERT_TRUE(fs::exists(file));
    JsonSchemaValidator(kSchema).validate(file);
    const std::string written = slurp(file);
    EXPECT_EQ(written, f.ir.get_dict_c_info().dump(2) + "\n");
    // The comparison above would still hold if both texts changed their layout together; this
    // literal piece pins the two-space indent and the line breaks.
    EXPECT_NE(written.find("\n  \"environment\": {\n    \"tools\": [\n"), std::string::npos);
    EXPECT_NE(f.console.text().find("\nCreating c (debug) info json file " + file.string()), std::string::npos)
        << f.console.text();

    const fs::path again = f.dir / "again.json";
    c_info::CInfoData::from_file(file).save_to_json(again);
    EXPECT_EQ(slurp(again), written);
}

TEST(CInfoGenerator, ValidateRunWritesItsOwnFileAndAnEarlierErrorGivesFailure) {
    GeneratedNet f("VALIDATE");
    // The error is recorded before the pass starts. The pass still writes its file, and just the
    // outcome turns to FAILURE. VALIDATE adds _valid to the file name, so the file of a generate
    // run is left alone.
    f.context().set_error("earlier step failed");
    EXPECT_EQ(f.run_pass(), AIPassOutcome::FAILURE);
    EXPECT_TRUE(fs::exists(f.dir / "net_c_info_valid.json"));
    EXPECT_FALSE(fs::exists(f.dir / "net_c_info.json"));
}

TEST(CInfoGenerator, SecondInstanceInOneRunIsRefused) {
    GeneratedNet f;
    CInfoGenerator first, second;
    first.initialize(f.ir);
    // Constructing two passes is fine; the refusal comes from initialize, when the same
    // representation meets a second instance. It does not take an exec to trigger it.
    EXPECT_EQ(message_of<RuntimeError>([&] { second.initialize(f.ir); }), "HEGETOS already instantiated");
}

// A description that points at a tensor or array it does not hold stops the build naming it;
// nothing is written.
TEST(CInfoGenerator, BrokenLinksInTheDescriptionAreNamed) {
    struct Case {
        const char* what;
        // A plain function pointer is enough since the lambdas below capture nothing. Each one
        // damages one link: references are written with a leading &, which the message drops, and
        // NULL counts as naming no tensor.
        void (*breaks)(json&);
        const char* message;
    };
    const Case cases[] = {
        {"tensor", [](json& c) { c["layers"][0][1]["tensor_chain"]["input"][0] = "&ghost"; },
         "tensor 'ghost' is not described in c_conf"},
        {"array", [](json& c) { c["tensors"][1]["arrays"][0]["array"] = "&lost_array"; },
         "array 'lost_array' of tensor 'conv2d_1_weights' is not described in c_conf"},
        {"io", [](json& c) { c["c_net_out"][0]["ptr"] = "NULL"; }, "c_net_out record 'dense_2' names no tensor"},
    };
    for (const auto& c : cases) {
        GeneratedNet f;
        c.breaks(f.ir.get_solution()->get_c_config());
        EXPECT_EQ(message_of<ValueError>([&] { f.run_pass(); }), c.message) << c.what;
        EXPECT_FALSE(fs::exists(f.report->json_file)) << c.what;
    }
}

TEST(CInfoGenerator, FormatNamesAndSubByteSizes) {
    struct Case {
        json fmt;
        const char* name;
    };
    const Case cases[] = {
        {{{"format_type", "SIGNED"}, {"bit_size", 8}}, "s8"},
        {{{"format_type", "UNSIGNED"}, {"bit_size", 16}}, "u16"},
        {{{"format_type", "FLOAT"}, {"bit_size", 32}}, "float32"},
        {{{"format_type", "BOOL"}, {"bit_size", 8}}, "bool"},
        {{{"format_type", "LUT_FLOAT"}, {"bit_size", 4}}, "lut_4_float32"},
    };
    // The bit size follows the letter for integers (SIGNED with 8 gives s8) and the word for
    // FLOAT, is dropped for BOOL, and goes in the middle for LUT_FLOAT, where 4 gives
    // lut_4_float32.
    for (const auto& c : cases) EXPECT_EQ(c_info_format_name(c.fmt), c.name);

    // 13 one-bit elements need two bytes; the allocated element count wins over the size.
    json conf = load(kFixtures / "net_c_conf.json");
    conf["arrays"][5]["fmt"] = {{"this_type", "FORMAT"}, {"format_type", "SIGNED"}, {"bit_size", 1}};
    conf["arrays"][5]["size"] = 9;
    conf["arrays"][5]["allocated_elements"] = 13;
    const json info = build_c_info(conf, CInfoRunDescription{});
    EXPECT_EQ(info["buffers"][5]["size_bytes"], 2);
    EXPECT_EQ(info["buffers"][5]["format"], "s1");
}

}  // namespace

}  // namespace unity_test_report_c_info_generator
