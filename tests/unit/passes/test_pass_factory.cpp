/*
 * Runs the pass loop over scripted passes and compares its result lists, console lines and final
 * indentation level with exact expectations. Loop owns the run and the pass objects; its exec()
 * builds a factory on that run's context, so options and debug classes are set before it is
 * called. The indentation level is reached without an object and so is not tied to one Loop. The
 * later tests take helpers of the loop alone (duration text, choice of progress bar, terminal
 * writer) and then let a backend factory build real passes from class names.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/exceptions.hpp"
#include "passes/ai_pass_factory.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace unity_test_pass_factory {
namespace {

using testing_support::PassRun;

// A pass whose decision, outcome, failure and log lines are scripted by the test.
class ScriptedPass : public AIPass {
public:
    explicit ScriptedPass(AIPassType kind) : AIPass(kind) {}
    // With these defaults a pass is executed and reports UNCHANGED, so a test sets just what
    // differs, between add() and exec().
    bool decision = true;
    AIPassOutcome outcome = AIPassOutcome::UNCHANGED;
    // Empty means no failure. When set, it runs after the info lines have been logged, and outcome
    // is still returned if it does not throw.
    std::function<void()> fail;
    std::vector<std::string> info_lines;
    bool initialised = false;

protected:
    void _initialize(AIIntermediateRepresentation& ir) override {
        // The base goes first: if it throws, the flag stays false, so a true flag means a
        // completed initialisation.
        AIPass::_initialize(ir);
        initialised = true;
    }
    bool _has_to_be_executed() override { return decision; }
    AIPassOutcome _exec() override {
        for (const auto& l : info_lines) _logger->info(l);
        if (fail) fail();
        return outcome;
    }
};

struct Loop {
    explicit Loop(bool debug_factory = true) {
        // Names the factory as a debug class, without which the loop's own lines do not reach the
        // console.
        if (debug_factory) run.context().debug_classes = {"AIPassFactory"};
    }
    ScriptedPass& add(AIPassType kind) {
        // Each pass lives on the heap, so the returned reference stays valid when a later add()
        // makes the vector grow. The cast below holds as long as passes is filled through add()
        // alone.
        passes.push_back(std::make_unique<ScriptedPass>(kind));
        return static_cast<ScriptedPass&>(*passes.back());
    }
    PassLoopResult exec() {
        AIPassFactory factory(run.context(), AIPassFactoryType::MIDDLEEND);
        return factory.exec(passes, run.ir);
    }
    // Members are destroyed in reverse order, so the passes go before the context and
    // representation they were run with.
    PassRun run;
    PassObjects passes;
};

TEST(PassLoop, LogsEveryStepAndTheSummaryWithBalancedIndentation) {
    Loop loop;
    loop.add(AIPassType::MERGE).outcome = AIPassOutcome::SUCCESS;
    loop.add(AIPassType::CUT_MODEL).decision = false;
    loop.add(AIPassType::ANALYTICS).outcome = AIPassOutcome::FAILURE;  // logged, loop goes on
    const PassLoopResult result = loop.exec();
    EXPECT_EQ(result.executed, (std::vector<std::string>{"type(MERGE) id(1)", "type(ANALYTICS) id(3)"}));
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"type(CUT_MODEL) id(2)"}));
    // The number after # counts executed passes while the id follows the place in the list: with
    // the second pass skipped, ANALYTICS is id(3) but pass # 2. A FAILURE outcome still counts as
    // executed in the summary.
    const std::vector<std::string> expected = {
        "Executing    3 passes",
        "   Check if type(MERGE) id(1) has to be executed: TRUE",
        "   Executing pass #   1 type(MERGE) id(1)",
        "   Executed pass #   1 type(MERGE) id(1): SUCCESS",
        "   Check if type(CUT_MODEL) id(2) has to be executed: FALSE",
        "   Skipped pass type(CUT_MODEL) id(2)",
        "   Check if type(ANALYTICS) id(3) has to be executed: TRUE",
        "   Executing pass #   2 type(ANALYTICS) id(3)",
        "   Executed pass #   2 type(ANALYTICS) id(3): FAILURE",
        "   [AiPassFactory] Summary:",
        "      Executed    2 passes: ['type(MERGE) id(1)', 'type(ANALYTICS) id(3)']",
        "      Skipped     1 passes: ['type(CUT_MODEL) id(2)']",
        "[AiPassFactory] Done.",
    };
    EXPECT_EQ(loop.run.console.lines(), expected);
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
    for (auto& p : loop.passes) EXPECT_TRUE(static_cast<ScriptedPass&>(*p).initialised) << "skipped ones too";
}

TEST(PassLoop, EmptyListAndSilentFactory) {
    Loop loop;
    const PassLoopResult result = loop.exec();
    EXPECT_TRUE(result.executed.empty());
    EXPECT_TRUE(result.skipped.empty());
    const std::vector<std::string> expected = {"Executing    0 passes", "   [AiPassFactory] Summary:",
                                               "      Executed    0 passes: []", "      Skipped     0 passes: []",
                                               "[AiPassFactory] Done."};
    EXPECT_EQ(loop.run.console.lines(), expected);

    Loop quiet(false);
    quiet.add(AIPassType::MERGE);
    quiet.exec();
    EXPECT_EQ(quiet.run.console.text(), "") << "factory lines are debug lines";
}

TEST(PassLoop, AFailingPassIsNamedWithAHintAndStopsTheLoop) {
    Loop loop;
    loop.add(AIPassType::MERGE).fail = [] { throw ValueError("bad value"); };
    ScriptedPass& after = loop.add(AIPassType::CUT_MODEL);
    try {
        loop.exec();
        ADD_FAILURE() << "failure swallowed";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "bad value");
    }
    // Passes are initialised one by one inside the loop, not all up front, so the one behind the
    // failure was not reached.
    EXPECT_FALSE(after.initialised);
    const auto lines = loop.run.console.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "      Error in execution of pass type(MERGE) id(1)");
    EXPECT_EQ(lines.back(), "      To increase its debug level: \"export _DEBUG_CLASSES=MERGE\"");
    EXPECT_EQ(LoggerFormatter::indentation_level, 0) << "the failure leaves no level open";

    Loop interrupted;
    interrupted.add(AIPassType::MERGE).fail = [] { throw KeyboardInterrupt("stop"); };
    EXPECT_THROW(interrupted.exec(), KeyboardInterrupt);
    EXPECT_EQ(interrupted.run.console.text().find("Error in execution"), std::string::npos);
}

TEST(PassLoop, ASingletonClashPassesThroughWithoutLoopMessages) {
    Loop loop;
    // MERGE is a debug class too, so the pass's own initialisation line is printed and shows how
    // far the second one got.
    loop.run.context().debug_classes = {"AIPassFactory", "MERGE"};
    loop.add(AIPassType::MERGE);
    // Adding a second pass of the same type is accepted; the clash comes up only when exec()
    // initialises it.
    loop.add(AIPassType::MERGE);
    try {
        loop.exec();
        ADD_FAILURE() << "second initialisation accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "MERGE already instantiated");
    }
    const auto lines = loop.run.console.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "   Starting pass initialization type(MERGE) id(2)");
    EXPECT_EQ(loop.run.console.text().find("Error in execution"), std::string::npos);
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
}

TEST(PassLoop, DeveloperModeRefusesAPassThatLeavesIndentationOpen) {
    struct Case {
        bool developer;
        std::vector<std::string> lines;
        bool refused;
        std::string message;
    };
    // One "-->" line adds 3 to the level and one "<--" line takes 3 away, so the pair cancels out
    // and is accepted. The last row leaves a level open without developer mode and is not refused.
    for (const Case& c : {Case{true, {"-->open"}, true, "type(MERGE) id(1) increased the indentation of 3"},
                          Case{true, {"<--close"}, true, "type(MERGE) id(1) increased the indentation of -3"},
                          Case{true, {"-->open", "<--close"}, false, ""},
                          Case{false, {"-->open"}, false, ""}}) {
        Loop loop(false);
        loop.run.context().developer_mode = c.developer;
        loop.add(AIPassType::MERGE).info_lines = c.lines;
        try {
            loop.exec();
            EXPECT_FALSE(c.refused) << c.lines.size();
        } catch (const AssertionError& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(LoggerFormatter::indentation_level, 0);
        }
    }
}

TEST(PassLoop, ExecutionTimeIsLoggedForExecutedPassesOnly) {
    Loop loop;
    loop.run.context().set_option("general.execution_time", true);
    loop.add(AIPassType::MERGE);
    loop.add(AIPassType::CUT_MODEL).decision = false;
    loop.exec();
    const auto lines = loop.run.console.lines();
    std::size_t timed = 0;
    // The measured time varies, so just the prefix, the closing "s" and the line before are
    // compared. rfind with position 0 is a starts-with test.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("   Pass execution time: ", 0) == 0) {
            ++timed;
            EXPECT_EQ(lines[i - 1], "   Executed pass #   1 type(MERGE) id(1): UNCHANGED");
            EXPECT_EQ(lines[i].back(), 's');
        }
    EXPECT_EQ(timed, 1u);
}

TEST(PassLoop, ExecutionTimeText) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are rounded to three decimals and trailing zeros dropped down to one digit: 1.5
    // stays 1.5, 2 becomes 2.0, and 0.0004 rounds to 0.0. The last value lies just above half a
    // thousandth, so it rounds up without resting on how ties are broken.
    for (const Case& c : {Case{0.1234, "0.123"}, Case{1.5, "1.5"}, Case{2.0, "2.0"}, Case{0.0004, "0.0"},
                          Case{12.3456, "12.346"}, Case{0.0005001, "0.001"}}) {
        EXPECT_EQ(execution_time_text(c.seconds), c.text) << c.seconds;
    }
}

TEST(PassLoop, ProgressBarPathFollowsTheOptions) {
    struct Case {
        const char* name;
        bool progress_bar, quiet, developer, debug;
        int verbosity;
        std::size_t passes;
        PassBarPath path;
    };
    // The progress bar option wins over quiet, verbosity 0 and a single pass. Without it CONSOLE
    // needs quiet, developer and debug off, a verbosity above 0 and a pass count other than 1; an
    // empty list qualifies.
    for (const Case& c : {Case{"console", false, false, false, false, 1, 5, PassBarPath::CONSOLE},
                          Case{"one pass", false, false, false, false, 1, 1, PassBarPath::PLAIN},
                          Case{"empty list", false, false, false, false, 1, 0, PassBarPath::CONSOLE},
                          Case{"quiet", false, true, false, false, 1, 5, PassBarPath::PLAIN},
                          Case{"verbosity 0", false, false, false, false, 0, 5, PassBarPath::PLAIN},
                          Case{"developer", false, false, true, false, 1, 5, PassBarPath::PLAIN},
                          Case{"debug", false, false, false, true, 1, 5, PassBarPath::PLAIN},
                          Case{"terminal despite quiet", true, true, false, false, 0, 5, PassBarPath::TERMINAL},
                          Case{"terminal with one pass", true, false, false, false, 1, 1, PassBarPath::TERMINAL}}) {
        PassRun run;
        Context& ctx = run.context();
        ctx.set_option("general.progress_bar", c.progress_bar);
        ctx.set_option("general.quiet", c.quiet);
        ctx.set_option("general.verbosity", c.verbosity);
        ctx.developer_mode = c.developer;
        ctx.set_option("env._DEBUG", c.debug ? 1 : 0);
        EXPECT_EQ(pass_bar_path(ctx, c.passes), c.path) << c.name;
    }
}

TEST(PassLoop, TerminalWriterWritesThroughAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        TerminalWriter writer(fds[1]);
        writer.write("\rPasses execution");
        char buf[64] = {};
        // Reads while the writer is still alive. Text held back in a buffer would leave the pipe
        // empty and this call waiting, as the write end is open.
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "\rPasses execution") << "flushed";
    }
    char c;
    // End of file, a result of 0, is reported only once no write end is open, so this shows that
    // the destructor closed it.
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the writer closed its descriptor";
    ::close(fds[0]);
}

TEST(PassFactory, FactoryKindsAreNumberedInOrder) {
    EXPECT_EQ(ai_enum_value(AIPassFactoryType::BACKEND), 1u);
    EXPECT_EQ(ai_enum_value(AIPassFactoryType::FRONTEND), 2u);
    EXPECT_EQ(ai_enum_value(AIPassFactoryType::MIDDLEEND), 4u);
    EXPECT_EQ(ai_enum_value(AIPassFactoryType::QVM_AI), 8u);
    EXPECT_EQ(to_string(AIPassFactoryType::QVM_AI), "QVM_AI");
}

TEST(PassFactory, BuildsOneObjectPerEntryAndNamesItsLoggerAfterItsClass) {
    PassRun run;
    run.context().debug_classes = {"AIPassFactoryBackend"};
    AIPassFactoryBackend factory(run.context());
    EXPECT_EQ(factory.logger().name(), "AIPassFactoryBackend");
    // The repeated class gets its own object and id. The log line shows class names such as
    // CutModel, whereas identifiers show the type, CUT_MODEL.
    const PassObjects objs = factory.build_passes(pass_classes({"Simplifier", "CutModel", "Simplifier"}));
    ASSERT_EQ(objs.size(), 3u);
    EXPECT_EQ(objs[0]->get_identifier(), "type(SIMPLIFIER) id(1)");
    EXPECT_EQ(objs[1]->get_identifier(), "type(CUT_MODEL) id(2)");
    EXPECT_EQ(objs[2]->get_identifier(), "type(SIMPLIFIER) id(3)");
    const std::vector<std::string> expected = {
        "[AiPassFactory] building 3 passes: ['Simplifier', 'CutModel', 'Simplifier']",
        "[AiPassFactory] instantiated 3 passes"};
    EXPECT_EQ(run.console.lines(), expected);
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
}

}  // namespace
}  // namespace unity_test_pass_factory
}  // namespace corvane
