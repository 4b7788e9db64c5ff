// The option parser against the output of Python's argparse for the same parser definition
// (fixture made by tests/fixtures/cli/make_argparse_oracle.py): help layout, usage wrapping,
// error texts, exit statuses and parsed values.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/argument_parser.hpp"
#include "cli/cli_args.hpp"
#include "core/exceptions.hpp"

namespace corvane {
namespace {

Converter lower_str() {
    return {"lower", [](const std::string& s) { return resolve_lower_str(ArgValue(s)); }};
}

// The same definition as the fixture's script.
ArgumentParser mini_parser() {
    ArgumentParser p({"corvane", "Tool v1\n   line two", "examples:\n  %(prog)s analyze  -m x\n", 78});
    const int cm = p.add_argument_group("command");
    ArgSpec cmd;
    cmd.names = {"cmd_func"};
    cmd.type = lower_str();
    cmd.choices = {"analyze", "generate", "export-onnx"};
    cmd.metavar = "analyze|generate";
    cmd.help = "must be first\nanalyze\n\tcheck it";
    cmd.required = true;
    p.add_argument(cmd, cm);
    const int co = p.add_argument_group("common options");
    ArgSpec model;
    model.names = {"--model", "-m"};
    model.action = ArgAction::APPEND;
    model.required = true;
    model.metavar = "FILE";
    model.help = "paths of the original model files";
    p.add_argument(model, co);
    ArgSpec target;
    target.names = {"--target"};
    target.default_value = "";
    target.help = "target/device selector - available targets are\npelmoh7 [--txu]";
    p.add_argument(target, co);
    ArgSpec name;
    name.names = {"--name", "-n"};
    name.default_value = "network";
    name.metavar = "STR";
    name.help = "name (default: %(default)s)";
    p.add_argument(name, co);
    ArgSpec noopt;
    noopt.names = {"--no-onnx-optimizer"};
    noopt.action = ArgAction::STORE_TRUE;
    noopt.help = "disable (default: %(default)s)";
    p.add_argument(noopt, co);
    ArgSpec alloc;
    alloc.names = {"--allocate-inputs"};
    alloc.action = ArgAction::STORE_CONST;
    alloc.const_value = -1;
    alloc.help = "(deprecated) reserve\nstore.\n";
    p.add_argument(alloc, co);
    ArgSpec txu;
    txu.names = {"--txu"};
    txu.nargs = ArgNargs::OPTIONAL;
    txu.type = int_converter();
    txu.const_value = 4096;
    txu.help = "reserved size\nenable\n";
    p.add_argument(txu, co);
    ArgSpec compiler;
    compiler.names = {"--compiler"};
    compiler.metavar = "STR";
    compiler.suppress_help = true;
    p.add_argument(compiler, co);
    const int va = p.add_argument_group("specific validate options");
    ArgSpec mode;
    mode.names = {"--mode"};
    mode.type = lower_str();
    mode.choices = {"host", "target", "simulator"};
    mode.default_value = "host";
    mode.metavar = "host|target";
    mode.help = "validation mode to use";
    p.add_argument(mode, va);
    ArgSpec desc;
    desc.names = {"--desc", "-d"};
    desc.default_value = "default:115200";
    desc.metavar = "DESC";
    desc.help = "\nCOM port:\n    serial[:COMPORT]\n";
    p.add_argument(desc, va);
    ArgSpec vi;
    vi.names = {"--valinput", "-vi"};
    vi.nargs = ArgNargs::ONE_OR_MORE;
    vi.metavar = "FILE";
    vi.help = "files";
    p.add_argument(vi, va);
    ArgSpec range;
    range.names = {"--range"};
    range.nargs = ArgNargs::ONE_OR_MORE;
    range.type = float_converter();
    range.metavar = "MIN MAX";
    range.help = "range";
    p.add_argument(range, va);
    ArgSpec address;
    address.names = {"--address"};
    address.nargs = ArgNargs::EXACTLY_ONE;
    address.metavar = "ADDR";
    address.help = "address";
    p.add_argument(address, va);
    p.add_argument_group("empty group");
    const int ad = p.add_argument_group("additional options");
    ArgSpec help;
    help.names = {"-h", "--help"};
    help.action = ArgAction::HELP;
    help.help = "show this help message and exit";
    p.add_argument(help, ad);
    ArgSpec version;
    version.names = {"--version"};
    version.action = ArgAction::VERSION;
    version.version = "Tool v1\n   line two";
    version.help = "print the version of the tool";
    p.add_argument(version, ad);
    ArgSpec verbosity;
    verbosity.names = {"--verbosity", "-v", "--verbose"};
    verbosity.type = int_converter();
    verbosity.nargs = ArgNargs::OPTIONAL;
    verbosity.choices = {0, 1, 2, 3};
    verbosity.const_value = 2;
    verbosity.default_value = 1;
    verbosity.metavar = "0|1|2|3";
    verbosity.help = "set verbosity level";
    p.add_argument(verbosity, ad);
    ArgSpec conf;
    conf.names = {"--conf"};
    conf.suppress_help = true;
    p.add_argument(conf);
    return p;
}

TEST(ArgumentParser, MatchesArgparseOnEveryFixtureCase) {
    std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/cli/argparse_oracle.jsonl");
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto expected = nlohmann::json::parse(line);
        const auto args = expected["args"].get<std::vector<std::string>>();
        SCOPED_TRACE(expected["args"].dump());
        ArgumentParser parser = mini_parser();
        std::ostringstream out, err;
        parser.set_streams(&out, &err);
        nlohmann::json result;
        nlohmann::json code;
        try {
            result = nlohmann::json::parse(parser.parse_args(args).dump());
        } catch (const SystemExit& e) {
            code = e.code();
        }
        EXPECT_EQ(code, expected["code"]);
        EXPECT_EQ(out.str(), expected["out"].get<std::string>());
        EXPECT_EQ(err.str(), expected["err"].get<std::string>());
        if (!expected["res"].is_null()) {
            EXPECT_EQ(result, expected["res"]);
        }
        ++cases;
    }
    EXPECT_EQ(cases, 22);  // the fixture's lines
}

TEST(ArgumentParser, KnownArgsReturnsUnknownOnesInOrder) {
    ArgumentParser parser = mini_parser();
    auto [ns, rest] = parser.parse_known_args({"generate", "-m", "a", "--memory.allocator", "heap", "--x"});
    EXPECT_EQ(ns["cmd_func"], "generate");
    EXPECT_EQ(rest, (std::vector<std::string>{"--memory.allocator", "heap", "--x"}));
}

TEST(ArgumentParser, ConverterRejectionNamesTheOption) {
    ArgumentParser parser({"corvane", "", "", 78});
    ArgSpec files;
    files.names = {"--input-data-type"};
    files.type = Converter{"comma_separated_choices", [](const std::string& s) { return comma_separated_choices(s); }};
    parser.add_argument(files);
    std::ostringstream out, err;
    parser.set_streams(&out, &err);
    EXPECT_THROW(parser.parse_args({"--input-data-type", "int8, float32"}), SystemExit);
    EXPECT_EQ(err.str(),
              "usage: corvane [--input-data-type INPUT_DATA_TYPE]\n"
              "corvane: error: argument --input-data-type:  float32 is not a valid choice.\n");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ErrorTexts, ControlCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        std::string repr;     // py_repr, as Python's repr() shows the text
        std::string escaped;  // escape_control_bytes keeping line breaks
    };
    const std::vector<Case> cases{
        {"plain", "'plain'", "plain"},
        {"it's", "\"it's\"", "it's"},
        {"a\x1b[2Jb", "'a\\x1b[2Jb'", "a\\x1b[2Jb"},
        {"l1\nl2\tx\r", "'l1\\nl2\\tx\\r'", "l1\nl2\tx\\r"},
        {std::string("n\0ul", 4), "'n\\x00ul'", "n\\x00ul"},
        {"del\x7f", "'del\\x7f'", "del\\x7f"},
        {"csi\xc2\x9b" "31m", "'csi\\x9b31m'", "csi\\x9b31m"},
        {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'", "\xc3\xa9t\xc3\xa9"},  // printable UTF-8 stays
        {"back\\slash", "'back\\\\slash'", "back\\slash"},
        // Bytes of no UTF-8 character (a damaged model's names): each written out, characters kept.
        {"Tr<\xa2\xf3\xf6ose", "'Tr<\\xa2\\xf3\\xf6ose'", "Tr<\\xa2\\xf3\\xf6ose"},
        {"cut\xe2\x82", "'cut\\xe2\\x82'", "cut\\xe2\\x82"},
        {"over\xc0\xaf", "'over\\xc0\\xaf'", "over\\xc0\\xaf"},
        {"sur\xed\xa0\x80", "'sur\\xed\\xa0\\x80'", "sur\\xed\\xa0\\x80"},
        {"big\xf4\x90\x80\x80", "'big\\xf4\\x90\\x80\\x80'", "big\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "'\xe2\x82\xac\xf0\x9f\x98\x80'", "\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(py_repr(c.text), c.repr);
        EXPECT_EQ(escape_control_bytes(c.text, true), c.escaped);
    }
    EXPECT_EQ(escape_control_bytes("a\nb\tc", false), "a\\nb\\tc");
}

TEST(ErrorTexts, ParserErrorsNeverEchoControlBytes) {
    ArgumentParser parser({"prog", "", "", 80});
    ArgSpec s;
    s.names = {"--n"};
    s.type = int_converter();
    parser.add_argument(s);
    std::ostringstream out, err;
    parser.set_streams(&out, &err);
    EXPECT_THROW(parser.parse_args({"--n", "1\x1b", "x\x1b]0;t\x07"}), SystemExit);
    const std::string text = err.str();
    EXPECT_EQ(text.substr(text.find("prog: error")), "prog: error: argument --n: invalid int value: '1\\x1b'\n");
    std::ostringstream err2;
    parser.set_streams(&out, &err2);
    EXPECT_THROW(parser.parse_args({"x\x1b]0;t\x07"}), SystemExit);
    EXPECT_EQ(err2.str().substr(err2.str().find("prog: error")),
              "prog: error: unrecognized arguments: x\\x1b]0;t\\x07\n");
}

}  // namespace
}  // namespace corvane
