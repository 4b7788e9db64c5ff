// First pass over the command line, hidden dotted options, value converters, model kind and
// the version texts.
#include <gtest/gtest.h>

#include "cli/cli_args.hpp"
#include "cli/cli_tools.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/versions.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using testing_support::TempTree;
using Args = std::vector<std::string>;

TEST(PrimaryRawParser, SettlesCommandTargetAndSwitches) {
    struct Case {
        Args argv;
        Args out;
        std::string target;
        bool required_args;
    };
    const std::vector<Case> cases{
        {{"corvane", "-m", "net.tflite", "--target", "Abc"},
         {"corvane", "analyze", "-m", "net.tflite", "--target", "Abc"}, "abc", true},
        {{"corvane", "net.tflite"}, {"corvane", "analyze", "net.tflite"}, "", true},
        {{"corvane", "foo", "bar"}, {"corvane", "analyze", "foo", "bar"}, "", true},
        {{"corvane", "foo", "-m", "x"}, {"corvane", "foo", "-m", "x"}, "", true},
        {{"corvane", "Analyse", "-m", "x"}, {"corvane", "analyze", "-m", "x"}, "", true},
        {{"corvane", "GENERATE"}, {"corvane", "generate"}, "", true},
        {{"corvane", "supported-ops"}, {"corvane", "supported-ops"}, "", false},
        {{"corvane", "generate", "--target", "a", "--target", "B"},
         {"corvane", "generate", "--target", "a", "--target", "B"}, "b", true},
        {{"corvane", "generate", "--target"}, {"corvane", "generate", "--target"}, "", true},
        {{"corvane", "generate", "--target", "-m"}, {"corvane", "generate", "--target", "-m"}, "", true},
        // The "=" forms count as the two-word forms; the vector keeps what the user wrote.
        {{"corvane", "generate", "--target=Abc"}, {"corvane", "generate", "--target=Abc"}, "abc", true},
        {{"corvane", "generate", "--target=a", "--target", "b"}, {}, "b", true},
        {{"corvane", "generate", "--target", "a", "--target=b"}, {}, "b", true},
        {{"corvane", "generate", "--target="}, {}, "", true},
        {{"corvane", "generate", "--target=abc", "--qv-kwarn=-O3"}, {}, "abcnpu", true},
        {{"corvane", "generate", "--target=abc", "--txu=2048"}, {}, "abctxu", true},
        {{"corvane", "generate", "--target=abc", "--txuxx"}, {}, "abc", true},
        {{"corvane", "validate", "--batches=8"}, {"corvane", "validate", "--batch-size=8"}, "", true},
        {{"corvane", "generate", "--target", "abc", "--qv-kwarn"}, {}, "abcnpu", true},
        {{"corvane", "generate", "--target", "abcnpu", "--qv-kwarn"}, {}, "abcnpu", true},
        {{"corvane", "generate", "--qv-kwarn"}, {}, "npu", true},
        {{"corvane", "generate", "--target", "abc", "--txu", "--qv-kwarn"}, {}, "abcnputxu", true},
        {{"corvane", "validate", "--batches", "8", "--batches", "2"},
         {"corvane", "validate", "--batch-size", "8", "--batches", "2"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const PrimaryArgs p = primary_raw_parser(c.argv);
        EXPECT_FALSE(p.help);
        EXPECT_EQ(p.command_inserted, p.argv.size() == c.argv.size() + 1);
        if (!c.out.empty()) {
            EXPECT_EQ(p.argv, c.out);
        }
        EXPECT_EQ(p.target, c.target);
        EXPECT_EQ(p.required_args, c.required_args);
    }
    const PrimaryArgs alone = primary_raw_parser(Args{"corvane"});
    EXPECT_TRUE(alone.help);
    EXPECT_TRUE(alone.required_args);
    EXPECT_EQ(alone.argv, Args{"corvane"});
}

TEST(GetUnparsedFrom, TakesHiddenOptionsOut) {
    const nlohmann::ordered_json defaults = {{"memory", {{"allocator", "default"}, {"pool", {{"size", 1}}}}},
                                             {"general", {{"name", "network"}}}};
    struct Case {
        Args argv;
        Args unparsed;
        Args rest;
    };
    const std::vector<Case> cases{
        {{"corvane", "generate", "--memory.allocator", "heap", "-m", "x"},
         {"--memory.allocator", "heap"}, {"corvane", "generate", "-m", "x"}},
        {{"corvane", "-memory.allocator", "heap"}, {"-memory.allocator", "heap"}, {"corvane"}},
        // "--key=value" is one element; its neighbours are not taken with it.
        {{"corvane", "--memory.allocator=heap", "-m", "x"}, {"--memory.allocator", "heap"}, {"corvane", "-m", "x"}},
        {{"corvane", "--memory.allocator=", "--memory.pool.size=-1", "x"},
         {"--memory.allocator", "", "--memory.pool.size", "-1"}, {"corvane", "x"}},
        {{"corvane", "--nosuch.key=1"}, {}, {"corvane", "--nosuch.key=1"}},
        {{"corvane", "--optimize.anything", "3"}, {"--optimize.anything", "3"}, {"corvane"}},
        {{"corvane", "--memory.pool.size", "4"}, {"--memory.pool.size", "4"}, {"corvane"}},
        // Unknown paths and paths running past a value stay for the parser to refuse.
        {{"corvane", "--nosuch.key", "1", "--memory.allocator.x", "2", "--batch-size", "3"},
         {}, {"corvane", "--nosuch.key", "1", "--memory.allocator.x", "2", "--batch-size", "3"}},
        // Every occurrence is taken, and a negative number is a value.
        {{"corvane", "--memory.allocator", "a", "-m", "x", "--memory.allocator", "-1"},
         {"--memory.allocator", "a", "--memory.allocator", "-1"}, {"corvane", "-m", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        Args argv = c.argv;
        EXPECT_EQ(get_unparsed_from(argv, defaults), c.unparsed);
        EXPECT_EQ(argv, c.rest);
    }
    for (const Args& bad : {Args{"corvane", "generate", "-m", "x", "--memory.allocator"},
                            Args{"corvane", "--memory.allocator", "--quiet"}}) {
        Args argv = bad;
        try {
            get_unparsed_from(argv, defaults);
            FAIL() << "expected CliArgumentError";
        } catch (const CliArgumentError& e) {
            EXPECT_EQ(e.str(), "E102(CliArgumentError): --memory.allocator requires a value");
        }
        EXPECT_EQ(argv, bad);
    }
}

TEST(Converters, ValuesAndRejections) {
    EXPECT_EQ(resolve_lower_str("HoSt"), "host");
    EXPECT_EQ(resolve_lower_str(3), 3);
    EXPECT_EQ(comma_separated_choices("int8,uint8"), nlohmann::ordered_json({"int8", "uint8"}));
    EXPECT_EQ(comma_separated_choices("float32,float32"), nlohmann::ordered_json({"float32", "float32"}));
    EXPECT_EQ(comma_separated_io_cut("in_1,,in_2"), nlohmann::ordered_json({"in_1", "", "in_2"}));
    EXPECT_EQ(comma_separated_io_cut(""), nlohmann::ordered_json({""}));
    EXPECT_EQ(supported_io_data_type(), (Args{"float32", "int8", "uint8"}));
    for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
             {"int8, uint8", " uint8 is not a valid choice."}, {"INT8", "INT8 is not a valid choice."},
             {"", " is not a valid choice."}}) {
        try {
            comma_separated_choices(value);
            FAIL() << value;
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    TempTree tree;
    const auto file = tree.write("sub/../net.tflite", "x");
    tree.mkdir("folder");
    EXPECT_EQ(resolve_check_file_exist((tree.root() / "sub/../net.tflite").string()),
              (tree.root() / "net.tflite").string());
    for (const auto& bad : {tree.root() / "folder", tree.root() / "missing.onnx"}) {
        try {
            resolve_check_file_exist(bad.string());
            FAIL() << bad;
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), "\"" + bad.string() + "\" not existing regular file");
        }
    }
    EXPECT_TRUE(resolve_check_file_exist(nullptr).is_null());
    EXPECT_EQ(resolve_check_target(""), "");
}

TEST(Converters, RangedIntegersAndAddresses) {
    struct Case {
        Converter conv;
        std::string text;
        nlohmann::ordered_json value;  // null: refused
        std::string refusal;           // ArgumentTypeError text; empty: ValueError (not a number)
    };
    const std::vector<Case> cases{
        {alignment_converter(), "1", 1, ""},
        {alignment_converter(), "64", 64, ""},
        {alignment_converter(), "1_024", 1024, ""},
        {alignment_converter(), "0", nullptr, "invalid alignment: 0 (a power of two is required)"},
        {alignment_converter(), "-4", nullptr, "invalid alignment: -4 (a power of two is required)"},
        {alignment_converter(), "12", nullptr, "invalid alignment: 12 (a power of two is required)"},
        {alignment_converter(), "4.0", nullptr, ""},
        {seed_converter(), "0", 0, ""},
        {seed_converter(), "4294967295", 4294967295LL, ""},
        {seed_converter(), "4294967296", nullptr, "invalid seed: 4294967296 (outside [0, 2^32 - 1])"},
        {seed_converter(), "-1", nullptr, "invalid seed: -1 (outside [0, 2^32 - 1])"},
        {seed_converter(), "99999999999999999999", nullptr, ""},
        {batch_size_converter(), "1", 1, ""},
        {batch_size_converter(), "0", nullptr, "invalid batch size: 0 (a whole number from 1 to 100000 is required)"},
        {batch_size_converter(), "100000", 100000, ""},
        {batch_size_converter(), "100001", nullptr,
         "invalid batch size: 100001 (a whole number from 1 to 100000 is required)"},
        {address_converter(), "0x8000", "0x8000", ""},
        {address_converter(), "0XFFFFFFFF", "0XFFFFFFFF", ""},
        {address_converter(), "0x00000000ffffffff", "0x00000000ffffffff", ""},
        {address_converter(), "4294967295", "4294967295", ""},
        {address_converter(), "4294967296", nullptr, "invalid address: '4294967296' (above 0xffffffff)"},
        {address_converter(), "0x100000000", nullptr, "invalid address: '0x100000000' (above 0xffffffff)"},
        {address_converter(), "abc", nullptr, ""},
        {address_converter(), "0x", nullptr, ""},
        {address_converter(), "0x8000 ", nullptr, ""},
        {address_converter(), "-16", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conv.name + " " + c.text);
        if (!c.value.is_null()) {
            EXPECT_EQ(c.conv.fn(c.text), c.value);
            continue;
        }
        try {
            c.conv.fn(c.text);
            ADD_FAILURE() << "expected a refusal";
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        } catch (const ValueError& e) {
            EXPECT_EQ(c.refusal, "") << "refused as no number";
            EXPECT_EQ(e.message(), c.text);
        }
    }
}

TEST(Converters, TargetIsCheckedAgainstTheInstallation) {
    gu::set_installation_root(CORVANE_SOURCE_DIR);
    EXPECT_EQ(resolve_check_target("PELMOF4"), "PELMOF4");
    EXPECT_EQ(resolve_check_target("pelmo-h7"), "pelmo-h7");
    EXPECT_THROW(resolve_check_target("nosuch"), CliDeviceInfoError);
    EXPECT_THROW(resolve_check_target("pelmof4npu"), CliDeviceInfoError);  // no NPU variant installed
}

TEST(GetDlType, ModelKindFromSuffixes) {
    struct Case {
        Args files;
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases{
        {{"net.tflite"}, "tflite"}, {{"a/b/net.h5"}, "keras"}, {{"x.keras", "y.hdf5"}, "keras"},
        {{"a.onnx", "b.onnx"}, "onnx"}, {{"net.TFLITE"}, std::nullopt}, {{"net"}, std::nullopt},
        {{".onnx"}, std::nullopt}, {{"a.tflite", "b.onnx"}, std::nullopt}, {{}, "tflite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(get_dl_type(c.files), c.kind);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.files.empty()
                           ? "Multiple model kind identified (tflite,keras,onnx) you may want to specify with --type\n"
                           : "");
    }
}

TEST(Versions, ConstantsAndToolDescription) {
    EXPECT_EQ(ZUTOREK_VERSION_STR, "3.0.0-20426 123672867");
    EXPECT_EQ(ONNX_EXPORTER_VERSION_STR, "3.3.1");
    EXPECT_EQ(QKERAS_EXPORTER_VERSION_STR, "0.1.0.A1");
    EXPECT_EQ(IR_VERSION_STR, "1.0.0");
    EXPECT_EQ(tool_version_str({3, 0, 0, std::string()}), "3.0.0");
    EXPECT_EQ(tool_version_str({3, 0, 0, std::nullopt}), "3.0.0");
    EXPECT_EQ(DICT_C_GRAPH_VERSION, "1.2");
    EXPECT_DOUBLE_EQ(JSON_REPORT_VERSION, 1.1);
    const QvAiCliTools tools;
    EXPECT_EQ(tools.get_tool_desc(), "Corvane Core v3.0.0-20426 123672867");
    EXPECT_EQ(tools.get_sefazuth_str(), "3.0.0-20426 123672867");
    EXPECT_EQ(tools.get_tool_api_version_dict().dump(), R"({"major":1,"minor":5,"micro":0})");
    EXPECT_EQ(tools.get_sefazuth_dict().dump(), R"({"major":3,"minor":0,"micro":0,"extra":"20426 123672867"})");
    EXPECT_EQ(&ZUTOREK_TOOL_API_VERSION, &RUNTIME_API_VERSION);
    const std::string tv = tools_version_to_str();
    EXPECT_EQ(tv.rfind("Corvane Core v3.0.0-20426 123672867\n", 0), 0u);
    EXPECT_EQ(tv.back(), '\n');
}

TEST(Versions, VersionStringOfTheSelectedFamily) {
    TempTree tree;
    tree.write("targets/conf_cli.json", R"({"general": {}})");
    tree.write("targets/yorth/conf_cli.json", R"({"general": {"target_string_version": " (y 1) "}})");
    tree.write("targets/krx/conf_cli.json", R"({"general": {"target_string_version": "(k 2"}})");
    tree.write("targets/brisca/conf_cli.json", R"({"general": {"target_string_version": "y 1"}})");
    tree.write("targets/pelmo/conf_cli.json", R"x({"general": {"target_string_version": "()"}})x");
    tree.write("targets/pelmo/resources/build_options.json", R"({"devices": [{"series": ["pelmof4"]}]})");
    tree.write("targets/pelmozar/conf_cli.json", R"({"general": {}})");
    gu::set_installation_root(tree.root());
    InstallationInfo info;
    const AIDeviceInfo generic("", info);
    const AIDeviceInfo f4("pelmof4", info);
    using F = TargetFamily;
    const std::string desc = "Corvane Core v3.0.0-20426 123672867";
    EXPECT_EQ(build_version_string(generic, {F::QVAI}, false), desc + "\n   ");
    EXPECT_EQ(build_version_string(generic, {F::QVAI}, true), desc + "\n   \n   ONNX_EXPORTER 3.3.1\n");
    EXPECT_EQ(build_version_string(generic, {F::YORTH, F::QVAI, F::KRX, F::BRISCA, F::YORTH, F::PELMO_MCU}, false),
              desc + "\n   y 1\n   (k 2\n   ");
    EXPECT_EQ(build_version_string(f4, {}, false), desc + " ()");
    EXPECT_THROW(build_version_string(generic, {F::PELMO_MPU}, false), KeyError);
    std::filesystem::remove(tree.root() / "targets/krx/conf_cli.json");
    EXPECT_THROW(build_version_string(generic, {F::KRX}, false), FileNotFoundError);
    gu::set_installation_root(CORVANE_SOURCE_DIR);
}

}  // namespace
}  // namespace corvane
