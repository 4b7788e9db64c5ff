/*
 * Exercises the life cycle that AIPass puts around its virtual hooks: numbering at construction,
 * initialisation, the decision to run, and execution. Small subclasses stand in for real passes,
 * one with scripted answers and one that relies on the defaults. The id counter and the record of
 * initialised kinds are shared by all pass classes; AIPass::clear resets both, and a test starts
 * its own PassRun before it creates passes and expects numbering from 1. A pass gets its
 * representation and logger from initialize, so that call comes before exec.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "core/exceptions.hpp"
#include "passes/ai_pass.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace unity_test_pass_base {
namespace {

using testing_support::PassRun;

// A pass whose hooks are scripted by the test.
class ProbePass : public AIPass {
public:
    explicit ProbePass(AIPassType kind, bool singleton = true) : AIPass(kind), singleton_(singleton) {}
    // These members are public so that a test can change the script between two calls on the same
    // pass.
    bool decision = true;
    AIPassOutcome outcome = AIPassOutcome::SUCCESS;
    bool fail = false;
    int exec_calls = 0;

protected:
    bool _is_singleton() const override { return singleton_; }
    void _initialize(AIIntermediateRepresentation& ir) override { AIPass::_initialize(ir); }
    bool _has_to_be_executed() override { return decision; }
    AIPassOutcome _exec() override {
        // Counted before the possible throw, so a failed attempt is included in the number.
        ++exec_calls;
        if (fail) throw ValueError("boom");
        return outcome;
    }

private:
    bool singleton_;
};

// Writes only `_exec`, and that through the base body: every other hook is the default.
class DefaultPass : public AIPass {
public:
    DefaultPass() : AIPass(AIPassType::SIMPLIFIER) {}

protected:
    // A pure virtual function may still have a body, which a subclass reaches by the qualified
    // name. The call therefore tests the base behaviour although the override is compulsory.
    AIPassOutcome _exec() override { return AIPass::_exec(); }
};
// Stops the build if another hook becomes pure, which would force each subclass to write it.
static_assert(!std::is_abstract_v<DefaultPass>);

// Writes every hook but `_exec`, which has no default.
class IncompletePass : public AIPass {
protected:
    IncompletePass() : AIPass(AIPassType::SIMPLIFIER) {}
    void _initialize(AIIntermediateRepresentation& ir) override { AIPass::_initialize(ir); }
    bool _has_to_be_executed() override { return true; }
};
// The reverse guard: the build stops if _exec ever gets a usable default, because a pass could
// then forget its work unnoticed.
static_assert(std::is_abstract_v<IncompletePass>);

TEST(AIPass, NumbersAndIdentifiersFollowCreationOrderAcrossClasses) {
    PassRun run;
    ProbePass a(AIPassType::MERGE);
    DefaultPass b;
    ProbePass c(AIPassType::CUT_MODEL);
    EXPECT_EQ(a.get_id(), 1u);
    EXPECT_EQ(b.get_id(), 2u);
    EXPECT_EQ(c.get_id(), 3u);
    // Each filler dies at the end of its turn but its number is not given out again: they use up
    // 4, 5 and 6, so the next pass is 7.
    for (int i = 0; i < 3; ++i) ProbePass filler(AIPassType::MERGE);
    DefaultPass seventh;
    EXPECT_EQ(seventh.get_identifier(), "type(SIMPLIFIER) id(7)");
    EXPECT_EQ(seventh.get_type(), AIPassType::SIMPLIFIER);
    EXPECT_EQ(seventh.get_ir(), nullptr);
    EXPECT_EQ(seventh.get_logger(), nullptr);
    // Numbering restarts even though earlier passes are still alive, so ids are unique only
    // between two clears.
    AIPass::clear();
    ProbePass after(AIPassType::MERGE);
    EXPECT_EQ(after.get_id(), 1u);
}

TEST(AIPass, SingletonKindInitialisesOncePerRun) {
    PassRun run;
    ProbePass first(AIPassType::SIMPLIFIER);
    ProbePass second(AIPassType::SIMPLIFIER);
    first.initialize(run.ir);
    EXPECT_EQ(first.get_ir(), &run.ir);
    ASSERT_NE(first.get_logger(), nullptr);
    EXPECT_EQ(first.get_logger()->name(), "SIMPLIFIER");
    // The record is kept by kind and not by object: second is refused although it was never
    // initialised, and first is refused a second time.
    for (ProbePass* p : {&second, &first}) {
        try {
            p->initialize(run.ir);
            ADD_FAILURE() << "second initialisation accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.message(), "SIMPLIFIER already instantiated");
        }
    }
    // The singleton check has to come before the representation is stored, so that a refused pass
    // holds no pointer to it.
    EXPECT_EQ(second.get_ir(), nullptr) << "nothing cached after the refusal";
    AIPass::clear();
    ProbePass third(AIPassType::SIMPLIFIER);
    EXPECT_NO_THROW(third.initialize(run.ir));
}

// A pass that is no singleton may be initialised repeatedly, but its kind is still recorded. A
// singleton pass of the same kind that comes later is therefore refused.
TEST(AIPass, NonSingletonKindIsStillRecorded) {
    PassRun run;
    ProbePass a(AIPassType::SAZUGETH, false);
    ProbePass b(AIPassType::SAZUGETH, false);
    a.initialize(run.ir);
    a.initialize(run.ir);
    b.initialize(run.ir);
    EXPECT_TRUE(AIPass::is_already_instantiated(AIPassType::SAZUGETH));
    ProbePass singleton(AIPassType::SAZUGETH, true);
    EXPECT_THROW(singleton.initialize(run.ir), RuntimeError);
}

TEST(AIPass, ExecutesOnceAndNotAgainAfterSuccess) {
    PassRun run;
    ProbePass p(AIPassType::MERGE);
    // A returned FAILURE is an outcome like any other and uses up the pass; only an exception
    // leaves it open for another attempt.
    p.outcome = AIPassOutcome::FAILURE;
    p.initialize(run.ir);
    EXPECT_EQ(p.exec(), AIPassOutcome::FAILURE);
    try {
        p.exec();
        ADD_FAILURE() << "second run accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Pass type(MERGE) id(1) has already been executed");
    }
    // The count stays at 1, so the second call is refused before the hook is reached.
    EXPECT_EQ(p.exec_calls, 1);
}

// A throw from the hook must leave the pass unmarked. Both attempts reach _exec, which gives the
// count of 2.
TEST(AIPass, FailedExecutionMayBeRetried) {
    PassRun run;
    ProbePass p(AIPassType::MERGE);
    p.fail = true;
    p.initialize(run.ir);
    EXPECT_THROW(p.exec(), ValueError);
    p.fail = false;
    EXPECT_EQ(p.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(p.exec_calls, 2);
}

TEST(AIPass, DefaultHooksRunAndLeaveUnchanged) {
    PassRun run;
    DefaultPass p;
    p.initialize(run.ir);
    EXPECT_EQ(p.get_ir(), &run.ir) << "the default initialisation caches the representation";
    EXPECT_TRUE(p.has_to_be_executed());
    EXPECT_EQ(p.exec(), AIPassOutcome::UNCHANGED) << "no network: nothing handed out, still runs";
}

TEST(AIPass, InitialisationLinesFollowTheKindsDebugAnswer) {
    struct Case {
        const char* name;
        bool debug_class;
        int verbosity;
        bool lines_expected;
    };
    for (const Case& c : {Case{"debug class", true, 1, true}, Case{"info level", false, 1, false},
                          Case{"warning level", false, 0, false}}) {
        PassRun run;
        // Set before initialize, since the logger and its level come into being there.
        if (c.debug_class) run.context().debug_classes = {"MERGE"};
        run.context().set_option("general.verbosity", c.verbosity);
        ProbePass p(AIPassType::MERGE);
        p.initialize(run.ir);
        // Called before the console is read, so the expected text also proves that the decision to
        // run adds no line here.
        EXPECT_TRUE(p.has_to_be_executed());
        const std::string expected = "Starting pass initialization type(MERGE) id(1)\n"
                                     "Ended pass initialization type(MERGE) id(1)\n";
        EXPECT_EQ(run.console.text(), c.lines_expected ? expected : "") << c.name;
        // The indentation is shared by all loggers, so a start without its matching end would
        // shift the output of later passes.
        EXPECT_EQ(LoggerFormatter::indentation_level, 0) << c.name;
        const LogLevel level = p.get_logger()->level();
        // The debug class wins over the verbosity: the first row has verbosity 1 and still gets
        // DEBUG. Otherwise 1 gives INFO and 0 gives WARNING.
        EXPECT_EQ(level, c.debug_class ? LogLevel::DEBUG : (c.verbosity ? LogLevel::INFO : LogLevel::WARNING))
            << c.name;
    }
}

}  // namespace
}  // namespace unity_test_pass_base
}  // namespace corvane
