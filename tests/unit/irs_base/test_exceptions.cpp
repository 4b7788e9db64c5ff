/*
 * Checks the error classes by their text, their place in the class hierarchy and the message they
 * carry, then the enumeration macros by numbering, names and sets. The error tests build or throw
 * the objects directly and compare what a handler would see. The enumeration tests first generate
 * small enumerations in a namespace, in a nested namespace and inside a struct, because naming and
 * lookup must work in each of these places. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"

using namespace corvane;

TEST(ErrorFamily, TextForms) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The form is E, the code in three digits, the class name and the message. Without a message
    // the class supplies its own text, and an empty one, as for ValParamError, counts as none. The
    // code doesn't identify a class: CliArgumentError, RelocPPError and RelocExecError all print
    // E102.
    const Case cases[] = {
        {CliArgumentError().str(), "E102(CliArgumentError): Invalid argument"},
        {InvalidModelError("x").str(), "E010(InvalidModelError): x"},
        {QvmAiException().str(), "E000(QvmAiException): Base class for QVM AI exceptions"},
        {ValParamError("").str(), "E204(ValParamError): Invalid parameter."},
        {ConfigurationError().str(),
         "E011(ConfigurationError): An error for invalid configuration settings."},
        {RelocCompilationError().str(), "E101(RelocCompilationError): Compilation error"},
        {RelocPPError().str(), "E102(RelocPPError): Post-Process error"},
        {RelocExecError().str(), "E102(RelocExecError): Execution error"},
        {UnfeasibleAllocation("no room").str(), "E700(UnfeasibleAllocation): no room"},
        {KRXVantikError().str(), "E803(KRXVantikError): KRX Vantik board error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ErrorFamily, HierarchyDecidesWhichHandlerCatches) {
    // Relocation members are command-line errors, not RelocIOError.
    EXPECT_THROW(throw RelocExecError("x"), CliError);
    // A handler for InvalidModelError also receives configuration errors, so its place in a list
    // of handlers matters.
    EXPECT_THROW(throw ConfigurationError("x"), InvalidModelError);
    // Outside the family: escape a family handler, keep their general kind.
    bool caught_by_family = false;
    try {
        // The family handler comes first and would take the error if the class belonged to the
        // family.
        throw TimeDistributedError("t");
    } catch (const QvmAiException&) {
        caught_by_family = true;
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.str(), "t");
    }
    EXPECT_FALSE(caught_by_family);
    try {
        throw KRXConfigError();
    } catch (const QvmAiException&) {
        FAIL() << "KRXConfigError is not a family error";
    } catch (const Exception& e) {
        // Outside the family there is neither a code prefix nor a default text: no message gives
        // an empty string.
        EXPECT_EQ(e.str(), "");
    }
}

TEST(ErrorFamily, MessageKeptUnchanged) {
    // The blanks and the line end must come through untrimmed, both in mess() and after the prefix
    // in what(). The code is the plain number 10; the leading zero of E010 exists only in the
    // text.
    const InvalidCustomLayerImplementation e("  spaced\n");
    ASSERT_TRUE(e.mess().has_value());
    EXPECT_EQ(*e.mess(), "  spaced\n");
    EXPECT_EQ(e.code(), 10);
    EXPECT_STREQ(e.what(), "E010(InvalidCustomLayerImplementation):   spaced\n");
}

namespace corvane {
// The member list is a macro that applies X to each name, which lets the enumeration and its name
// table come from one list.
#define TEST_DIRECTION_MEMBERS(X) X(INPUT) X(OUTPUT) X(WEIGHT)
CORVANE_AI_ENUM(TestDirection, TEST_DIRECTION_MEMBERS)
}  // namespace corvane

TEST(AIEnum, NumberingAndTextForm) {
    // Values double from member to member, so the third is 4 and not 3, and each occupies a bit of
    // its own.
    EXPECT_EQ(ai_enum_value(TestDirection::INPUT), 1u);
    EXPECT_EQ(ai_enum_value(TestDirection::OUTPUT), 2u);
    EXPECT_EQ(ai_enum_value(TestDirection::WEIGHT), 4u);
    EXPECT_EQ(fmt::format("{}", TestDirection::OUTPUT), "OUTPUT");
    EXPECT_EQ(ai_enum_from_name<TestDirection>("WEIGHT"), TestDirection::WEIGHT);
    // Lookup by name is case-sensitive, and a miss gives an empty optional.
    EXPECT_FALSE(ai_enum_from_name<TestDirection>("weight").has_value());
    EXPECT_LT(AI_MIN_INT, 0);
    // The LL suffix makes the literal 64 bits wide on each platform before the minus is applied,
    // as 2147483648 doesn't fit a 32-bit int.
    EXPECT_EQ(AI_MIN_INT, -2147483648LL);
}

namespace corvane::nested_ns {
#define TEST_KIND_MEMBERS(X) X(ALPHA) X(BETA)
CORVANE_AI_ENUM(TestKind, TEST_KIND_MEMBERS)
}  // namespace corvane::nested_ns

struct TestHolder {
#define TEST_KEY_MEMBERS(X) X(NAME) X(TYPE) X(SHAPES)
    // Enumerations nested in a class have their own macro; formatting, lookup and sets are checked
    // below to work as they do at namespace scope.
    CORVANE_AI_ENUM_IN_CLASS(Objects, TEST_KEY_MEMBERS)
};

TEST(AIEnum, EnumerationsInOtherNamespacesAndClasses) {
    using corvane::nested_ns::TestKind;
    EXPECT_EQ(fmt::format("{}", TestKind::BETA), "BETA");
    EXPECT_EQ(ai_enum_count<TestKind>(), 2u);
    EXPECT_EQ(fmt::format("{}", TestHolder::Objects::SHAPES), "SHAPES");
    EXPECT_EQ(ai_enum_from_name<TestHolder::Objects>("TYPE"), TestHolder::Objects::TYPE);
    AIEnumSet<TestHolder::Objects> set{TestHolder::Objects::NAME};
    EXPECT_TRUE(set.contains(TestHolder::Objects::NAME));
    EXPECT_FALSE(set.contains(TestHolder::Objects::TYPE));
}
