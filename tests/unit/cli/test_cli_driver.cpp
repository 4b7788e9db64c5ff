// The command run and its mapping of failures, the command dispatch and the set-up of a run
// from a prepared argument list.
#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "cli/driver.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "core/interrupt.hpp"
#include "irs/base/merge_info.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using testing_support::TempTree;

// What the fake command does at the moment. A test must assign it before launch_cli, and since
// several of the lambdas capture locals by reference, one left over from an earlier test must not
// be run again.
std::function<int()> g_command;
// A plain function whose address can go into a command table; the varying part is left to
// g_command.
int fake_command(AIIntermediateRepresentation&) { return g_command(); }

// The root is set first because InstallationInfo is built here without a path. Each call makes a
// new object.
std::shared_ptr<const InstallationInfo> repository_installation() {
    gu::set_installation_root(CORVANE_SOURCE_DIR);
    return std::make_shared<const InstallationInfo>();
}

TEST(LaunchCli, EveryFailureKindBecomesItsMessage) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string message;
        int error;
    };
    // Stops asked for by the user give -2 and the rest -1; the 3 carried by SystemExit is not
    // kept. The nearest type decides, not a base: std::out_of_range is a std::logic_error, yet it
    // is told as TOOL ERROR like IndexError, while a bare logic_error is an INTERNAL ERROR.
    // KeyError puts its key in quotes, so "general" becomes 'general'. An error without text of
    // its own falls back to a default, as with ValParamError.
    const std::vector<Case> cases{
        {"family error", [] { throw CliArgumentError("bad"); }, "E102(CliArgumentError): bad", -1},
        {"family error without message", [] { throw ValParamError(); }, "E204(ValParamError): Invalid parameter.", -1},
        {"missing file", [] { throw FileNotFoundError("net.tflite"); }, "LOAD ERROR: net.tflite", -1},
        {"file system", [] { throw std::filesystem::filesystem_error("cannot open", std::error_code(2, std::generic_category())); },
         "LOAD ERROR: filesystem error: cannot open: No such file or directory", -1},
        {"not implemented", [] { throw NotImplementedError("pass X"); }, "NOT IMPLEMENTED: pass X", -1},
        {"not implemented kind", [] { throw TimeDistributedError("td"); }, "NOT IMPLEMENTED: td", -1},
        {"interrupt", [] { throw KeyboardInterrupt(); }, "INTERRUPT: Program has been interrupted", -2},
        {"exit request", [] { throw SystemExit(3); }, "INTERRUPT: Program has been interrupted", -2},
        {"run-time error", [] { throw RuntimeError("rt"); }, "TOOL ERROR: rt", -1},
        {"value error", [] { throw ValueError("v"); }, "TOOL ERROR: v", -1},
        {"index error", [] { throw IndexError("list index out of range"); }, "TOOL ERROR: list index out of range", -1},
        {"std out_of_range", [] { throw std::out_of_range("vector"); }, "TOOL ERROR: vector", -1},
        {"missing key", [] { throw KeyError("general"); }, "INTERNAL ERROR: 'general'", -1},
        {"type error", [] { throw TypeError("t"); }, "INTERNAL ERROR: t", -1},
        {"assertion", [] { throw AssertionError("a"); }, "INTERNAL ERROR: a", -1},
        {"sensor config", [] { throw KRXConfigError("k"); }, "INTERNAL ERROR: k", -1},
        {"other std error", [] { throw std::logic_error("l"); }, "INTERNAL ERROR: l", -1},
    };
    // The key must agree with the "general.command" option set below, by which launch_cli finds
    // the function.
    const CommandTable table{{Command::GENERATE, &fake_command}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AIIntermediateRepresentation ir(repository_installation());
        ir.get_context().set_option("general.command", "GENERATE");
        // With debug on, launch_cli throws the exception again after recording it, and the return
        // value below could not be checked.
        ir.get_context().set_option("env._DEBUG", 0);
        // A marker value that no failed command may overwrite.
        ir.get_context().duration = 7.0;
        // Reaching the return would mean that nothing was thrown; launch_cli would then give 0 and
        // the next check would fail.
        g_command = [&]() -> int {
            c.raise();
            return 0;
        };
        // The return value is 1 for each kind of failure; only ctx.error tells -1 from -2.
        EXPECT_EQ(launch_cli(ir, table), 1);
        const Context& ctx = ir.get_context();
        // Fatal, because the next check reads element 0.
        ASSERT_EQ(ctx.error_str.size(), 1u);
        EXPECT_EQ(ctx.error_str[0], c.message);
        EXPECT_EQ(ctx.error, c.error);
        EXPECT_TRUE(ctx.excep);
        EXPECT_EQ(ctx.duration, 7.0);  // not recorded for a failed command
    }
}

// A form not built that a model holds is told with the model file after the family, once: not
// again where the raiser named the file (by its path or its base name), and not for a stop of what
// the run asks for (an option, a target), which no model causes.
TEST(LaunchCli, NotImplementedStopsOfAModelNameItsFileOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::function<void()> raise;
        std::string message;
    };
    // A path with a folder, so that the full path and the base name are different texts and both
    // ways of naming the file get tested.
    const std::string model = "models/net.tflite";
    // With two files the first is the one told, but a text that names the second is left alone:
    // "a.h5: a group" does not get "a.json" put before it. A text that already starts with the
    // family keeps a single prefix, and the file goes in behind it: "NOT IMPLEMENTED: Gemm g: a
    // form" turns into "NOT IMPLEMENTED: models/net.tflite: Gemm g: a form".
    const std::vector<Case> cases{
        {"plain", {model}, [] { throw NotImplementedError("Unsupported layer types: FOO, stopping."); },
         "NOT IMPLEMENTED: models/net.tflite: Unsupported layer types: FOO, stopping."},
        {"raiser's own family", {model}, [] { throw NotImplementedError("NOT IMPLEMENTED: Gemm g: a form"); },
         "NOT IMPLEMENTED: models/net.tflite: Gemm g: a form"},
        {"a kind of it", {model}, [] { throw TimeDistributedError("td"); }, "NOT IMPLEMENTED: models/net.tflite: td"},
        {"the first of two files", {"a.json", "a.h5"}, [] { throw NotImplementedError("x"); },
         "NOT IMPLEMENTED: a.json: x"},
        {"named by its path", {model}, [] { throw NotImplementedError("models/net.tflite: sparse tensors"); },
         "NOT IMPLEMENTED: models/net.tflite: sparse tensors"},
        {"named by its base name", {model}, [] { throw NotImplementedError("QLinearMatMul in net.tflite: form"); },
         "NOT IMPLEMENTED: QLinearMatMul in net.tflite: form"},
        {"the second file named", {"a.json", "a.h5"}, [] { throw NotImplementedError("a.h5: a group"); },
         "NOT IMPLEMENTED: a.h5: a group"},
        {"what the run asks for", {model}, [] { throw OptionNotImplementedError("the NPU compiler flow"); },
         "NOT IMPLEMENTED: the NPU compiler flow"},
        {"no model", {}, [] { throw NotImplementedError("x"); }, "NOT IMPLEMENTED: x"},
        {"other families keep their text", {model}, [] { throw RuntimeError("rt"); }, "TOOL ERROR: rt"},
    };
    const CommandTable table{{Command::GENERATE, &fake_command}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AIIntermediateRepresentation ir(repository_installation());
        ir.get_context().set_option("general.command", "GENERATE");
        ir.get_context().set_option("env._DEBUG", 0);
        // Set by hand here, while setup_cli fills it from "-m". The previous test leaves it empty,
        // which is why its messages carry no file name.
        ir.get_context().input_files = c.files;
        g_command = [&]() -> int {
            c.raise();
            return 0;
        };
        EXPECT_EQ(launch_cli(ir, table), 1);
        ASSERT_EQ(ir.get_context().error_str.size(), 1u);
        EXPECT_EQ(ir.get_context().error_str[0], c.message);
    }
}

TEST(LaunchCli, ReturnsTheCommandStatusAndTimesIt) {
    const CommandTable table{{Command::ANALYZE, &fake_command}};
    // A status of 3 is passed on as it is and is not a failure in the sense of the context: no
    // error number and no message. Only an exception or an interrupt sets those.
    for (int status : {0, 3}) {
        AIIntermediateRepresentation ir(repository_installation());
        ir.get_context().set_option("general.command", "ANALYZE");
        g_command = [&] { return status; };
        EXPECT_EQ(launch_cli(ir, table), status);
        EXPECT_EQ(ir.get_context().error, 0);
        EXPECT_TRUE(ir.get_context().error_str.empty());
        // Zero is accepted because so short a command may end within one tick of the clock.
        EXPECT_GE(ir.get_context().duration, 0.0);
    }
}

TEST(LaunchCli, UnsupportedCommandAndDebugReRaise) {
    struct Case {
        const char* command;
        CommandTable table;
    };
    // Two ways to be unsupported: a known command word that the table does not hold, and a word
    // that even the real table cannot match. Both end in the same message with the word as it was
    // given.
    for (const auto& c : {Case{"GENERATE", {}}, Case{"NOSUCH", CMD_FCT_ENTRIES()}}) {
        AIIntermediateRepresentation ir(repository_installation());
        ir.get_context().set_option("general.command", c.command);
        EXPECT_EQ(launch_cli(ir, c.table), 1);
        EXPECT_EQ(ir.get_context().error_str.at(0),
                  std::string("E102(CliArgumentError): Unsupported command \"") + c.command + "\"");
    }
    AIIntermediateRepresentation ir(repository_installation());
    ir.get_context().set_option("general.command", "GENERATE");
    // Debug mode records the message first and then lets the exception out, so both the throw and
    // error_str are checked.
    ir.get_context().set_option("env._DEBUG", 1);
    g_command = []() -> int { throw ValueError("again"); };
    EXPECT_THROW(launch_cli(ir, {{Command::GENERATE, &fake_command}}), ValueError);
    EXPECT_EQ(ir.get_context().error_str.at(0), "TOOL ERROR: again");
}

TEST(LaunchCli, ConsoleInterruptEndsTheCommand) {
    // A test started in the background may inherit an ignored SIGINT, which the handler keeps.
    std::signal(SIGINT, SIG_DFL);
    // Has to come after the reset to SIG_DFL. It is fatal on failure, since without the handler
    // the raise below would kill the test process.
    ASSERT_TRUE(install_interrupt_handler());
    const CommandTable table{{Command::ANALYZE, &fake_command}};
    AIIntermediateRepresentation ir(repository_installation());
    ir.get_context().set_option("general.command", "ANALYZE");
    g_command = [] {
        // raise returns only after the handler has run, so the request is already noted when the
        // command returns its 0.
        std::raise(SIGINT);  // arrives while the command runs; the command itself never looks
        return 0;
    };
    // The command reported success, yet the result is 1: launch_cli must look for a pending
    // interrupt once the command is back.
    EXPECT_EQ(launch_cli(ir, table), 1);
    EXPECT_EQ(ir.get_context().error, -2);
    EXPECT_EQ(ir.get_context().error_str.at(0), "INTERRUPT: Program has been interrupted");
    // The request outlives launch_cli. It stays pending until it is cleared, and without the
    // clearing below it would also stop later tests in this process.
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    clear_interrupt_request();
    EXPECT_NO_THROW(check_interrupt());
}

TEST(SetupCli, PreparedListsAndHiddenOptions) {
    gu::set_executed_from_script(true);  // keep this process's environment
    TempTree work;
    // The file holds just "x", so the "tflite" type expected below can only come from its name, as
    // no type is given either.
    const std::string model = work.write("net.tflite", "x").string();
    // Its own argument list holds a word that is no command; the run works because the prepared
    // list passed to setup_cli is used in its place.
    const PrimaryArgs primary{"pelmof4", false, true, {"corvane", "ignored"}};

    {
        AIIntermediateRepresentation ir(repository_installation());
        setup_cli(ir, primary,
                  std::vector<std::string>{"UT_CLI", "generate", "-m", model, "--target", "pelmof4", "-n", "Net_01",
                                           "--memory.allocator", "heap_overlay", "--optimize.channel_deep_threshold", "-1",
                                           "-c", "8"});
        const Context& ctx = ir.get_context();
        EXPECT_TRUE(ir.is_initialized());
        // The command word is stored in upper case, the form in which the launch tests above set
        // it.
        EXPECT_EQ(ctx.get_option("general.command"), "GENERATE");
        // The name is lowered, "Net_01" to "net_01", while the argument list kept by the container
        // still has it as typed.
        EXPECT_EQ(ctx.get_option("general.name"), "net_01");
        EXPECT_EQ(ctx.get_option("general.type"), "tflite");
        EXPECT_EQ(ctx.get_option("general.target"), "pelmof4");
        // The "-c 8" of the list is turned into the name of a compression level.
        EXPECT_EQ(ctx.get_option("generate.compress"), "high");
        EXPECT_EQ(ctx.get_option("memory.allocator"), "heap_overlay");
        // The value "-1" is taken as the option's value in spite of its dash, and is stored as a
        // number and not as text.
        EXPECT_EQ(ctx.get_option("optimize.channel_deep_threshold"), -1);
        // One model still makes a list with one entry.
        EXPECT_EQ(ctx.get_option("general.model"), nlohmann::ordered_json({model}));
        EXPECT_EQ(ctx.net_type, "tflite");
        EXPECT_EQ(ctx.input_files, std::vector<std::string>{model});
        EXPECT_EQ(ctx.get_device_info().get_target(), "pelmof4");
        EXPECT_EQ(ctx.get_tool_desc(), "Corvane Core v3.0.0-20426 123672867");
        // The vector handed to the container no longer holds the hidden options.
        EXPECT_EQ(ir.get_argv(), (std::vector<std::string>{"UT_CLI", "generate", "-m", model, "--target", "pelmof4",
                                                           "-n", "Net_01", "-c", "8"}));
    }
    {
        // Developer mode: unknown options reach the configuration instead of ending the run.
        AIIntermediateRepresentation ir(repository_installation());
        // Must be set before setup_cli, which decides by it what happens to options the parser
        // does not know.
        ir.get_context().developer_mode = true;
        setup_cli(ir, primary,
                  std::vector<std::string>{"UT_CLI", "analyze", "-m", model, "--target", "pelmof4", "--memory.allocator",
                                           "heap_overlay", "--unknown", "--memory.allocator_profile=speed"});
        EXPECT_EQ(ir.get_context().get_option("memory.allocator"), "heap_overlay");
        // The joined form "--name=value" is taken as well as a name and a value in two words.
        EXPECT_EQ(ir.get_context().get_option("memory.allocator_profile"), "speed");
        // All ten words are still there. Without developer mode the hidden options are cut out: in
        // the first block 14 words go in, two options with their values are removed, and 10
        // remain.
        EXPECT_EQ(ir.get_argv().size(), 10u);
    }
    {
        AIIntermediateRepresentation ir(repository_installation());
        // This list starts with the command word instead of a program name and has no target. The
        // error comes before the container is initialised, so a failed set-up does not leave it
        // half filled.
        EXPECT_THROW(setup_cli(ir, primary, std::vector<std::string>{"generate", "-m", model}), CliArgumentError);
        EXPECT_FALSE(ir.is_initialized());
    }
    // The flag is process-wide, so it is put back for the tests that follow.
    gu::set_executed_from_script(false);
}

TEST(Container, StoresAreSetOnceAndTheSameForTheRun) {
    AIIntermediateRepresentation ir(repository_installation());
    // Asking twice must give the same object; the network, in contrast, is null until one is
    // stored.
    EXPECT_EQ(ir.get_solution(), ir.get_solution());
    EXPECT_NE(ir.get_solution(), nullptr);
    EXPECT_EQ(ir.get_network(), nullptr);
    EXPECT_EQ(ir.get_context().get_option("general.name"), "network");  // defaults before initialize
    EXPECT_FALSE(ir.get_context().debug());
    // The accessor gives a reference: the entry added through one call is seen by the next.
    ir.get_merge_info_instance().net_types.push_back("onnx");
    EXPECT_EQ(ir.get_merge_info_instance().net_types.size(), 1u);
    ir.set_onnx_exporter_info({{"shape_map", 1}});
    EXPECT_EQ(ir.get_onnx_exporter_info()["shape_map"], 1);
    EXPECT_NE(ir.dump().find("general.name = \"network\""), std::string::npos);
    // Null pointers are accepted here, and the container still counts as initialised. A second
    // call throws even with empty arguments, so the options of a run cannot be replaced halfway.
    ir.initialize(nullptr, {{"general.name", "x"}}, {"corvane"}, nullptr);
    EXPECT_THROW(ir.initialize(nullptr, {}, {}, nullptr), RuntimeError);
}

}  // namespace
}  // namespace corvane
