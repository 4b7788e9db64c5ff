// Module-name patterns of the map reader: the same verdicts as std::regex (ECMAScript, no case)
// on the forms a name needs, refusals with their reason, and hostile patterns that end quickly.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "utilities/map_file/map_file.hpp"
#include "utilities/map_file/module_pattern.hpp"

namespace corvane::mapfile {
namespace {

TEST(ModulePattern, AgreesWithStdRegex) {
    const std::vector<std::string> patterns = {
        "alpha", "ALPHA", "alpha.o", "alpha\\.o", "^lib", "\\.a$", "lib(alpha|beta)\\.a", "a.*o", "a.+?o",
        "(?:ab)+c", "x?alpha", "al{2}pha", "a{0,3}lpha", "[a-c]+\\.o", "[^a]lpha", "[\\w.]+\\.o$", "\\d+",
        "\\bdata", "\\Bpha", "[.]o", "a|", "(|x)alpha", "lib.*(math|str).*\\.o", "^$", "", "(a*)*b", "[-a]",
        "[a-]", "\\x61lpha", "util_[a-z]+", "[]a", "[^]a", "}", "]", "a{2,}", "\\s", "\\S+",
    };
    // The empty name and "allpha.o" matter here: the first meets patterns such as "^$" and
    // "(|x)alpha", the second is what "al{2}pha" needs.
    const std::vector<std::string> names = {
        "alpha.o", "ALPHA_data.o", "alphabet.a", "libalpha.a", "alpha_ops.a", "libbeta.a", "util_math.o",
        "data.o", "my_data.o", "aaab", "ab", "abababc", "", "x", "lib123.a", "-", "a b", "allpha.o",
    };
    for (const auto& p : patterns) {
        // One compiled pattern serves the whole list of names, so a match that left state behind
        // would spoil the verdicts after it.
        const ModulePattern mine(p);
        const std::regex reference(p, std::regex::ECMAScript | std::regex::icase);
        for (const auto& n : names) {
            // match_continuous ties the reference to the first character but not to the last, so
            // "alpha" accepts "alphabet.a" here and refuses "libalpha.a", which the search below
            // does find.
            EXPECT_EQ(mine.match_prefix(n), std::regex_search(n, reference, std::regex_constants::match_continuous))
                << "prefix '" << p << "' on '" << n << "'";
            EXPECT_EQ(mine.search(n), std::regex_search(n, reference)) << "search '" << p << "' on '" << n << "'";
        }
    }
    // Case is kept when asked.
    EXPECT_FALSE(ModulePattern("ALPHA", false).search("alpha.o"));
    // Folding has to reach ranges as well as letters: "x" lies in [A-Z] only once case is ignored.
    EXPECT_TRUE(ModulePattern("[A-Z]", true).search("x"));
}

TEST(ModulePattern, RefusesWithTheReason) {
    struct Case {
        std::string pattern;
        std::string reason;
    };
    // Several entries sit one step past a limit: 1001 characters, a count of 1001, 33 nested
    // groups. "(a{1000}){1000}" keeps both counts legal and fails on their product, a million
    // copies of "a". The 20000 parentheses must be reported for their length, so that check has to
    // win over the one for nesting.
    const std::vector<Case> cases = {
        {"app(", "missing ')'"},
        {"app)", "unmatched ')'"},
        {"[ab", "missing ']'"},
        {"*a", "nothing to repeat"},
        {"a**", "nothing to repeat"},
        {"^*", "nothing to repeat"},
        {"a{2", "incomplete quantifier"},
        {"a{3,1}", "numbers out of order"},
        {"[z-a]", "range out of order"},
        {"(a)\\1", "back references are not supported"},
        {"(?=a)", "look-ahead is not supported"},
        {"(?<=a)b", "look-behind is not supported"},
        {"\\p{L}", "Unicode property classes are not supported"},
        {"\\q", "unknown escape \\q"},
        {"a\\", "pattern ends with a backslash"},
        {"a{1001}", "a repeat count above 1000"},
        {"(a{1000}){1000}", "expands to more than 20000 states"},
        {std::string(1001, 'a'), "1001 characters long, more than 1000"},
        {std::string(33, '(') + "a" + std::string(33, ')'), "groups nested more than 32 deep"},
        {std::string(20000, '('), "20000 characters long, more than 1000"},
    };
    for (const auto& c : cases) {
        try {
            // The constructor does the parsing, so reaching the next line means the pattern was
            // accepted; without that failure a missing exception would pass unseen.
            ModulePattern p(c.pattern);
            ADD_FAILURE() << "accepted: " << c.pattern.substr(0, 40);
        } catch (const ValueError& e) {
            EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.pattern.substr(0, 40) << ": " << e.message();
        }
    }
    // A named group matches as a plain one; nesting up to the bound is fine.
    EXPECT_TRUE(ModulePattern("lib(?<name>alpha)").search("libalpha.a"));
    EXPECT_TRUE(ModulePattern(std::string(32, '(') + "a" + std::string(32, ')')).search("a"));
}

TEST(ModulePattern, HostilePatternsEndQuickly) {
    // A backtracking matcher takes exponential time on these; the automaton's work is bounded
    // by pattern length times name length.
    std::string many;
    // Forty copies make 80 characters, well inside the length limit, so the pattern is compiled
    // and run rather than refused.
    for (int i = 0; i < 40; ++i) many += ".*";
    const std::string name(200, 'a');
    EXPECT_FALSE(ModulePattern(many + "x").search(name));
    EXPECT_TRUE(ModulePattern(many + "a").match_prefix(name));
    EXPECT_FALSE(ModulePattern("(a|a)*(a|a)*(a|a)*b").search(name));
    // The inner a* can match nothing, so the outer star must not repeat forever on empty passes.
    EXPECT_FALSE(ModulePattern("(a*)*(a*)*(a*)*$x").search(name));
}

TEST(ModulePattern, ProgramRefusesBadPatternsBeforeAnyOutput) {
    const std::string example = std::string(CORVANE_FIXTURES_DIR) + "/map/example.map";
    for (const std::string& bad : {std::string(20000, '('), std::string(100000, 'a'), std::string("(?!x)")}) {
        std::ostringstream out, err;
        // A valid pattern comes before the bad one, so empty output shows that the whole list is
        // checked before anything is printed.
        const int status = map_reader_main({example, "-m", "app", "-m", bad}, out, err);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.str(), "");
        // rfind with position 0 can match only at the start of the text, which makes this a
        // starts-with check.
        EXPECT_EQ(err.str().rfind("corvane-map: error: Invalid module pattern '", 0), 0u) << err.str().substr(0, 200);
        EXPECT_LT(err.str().size(), 200u);  // a long pattern is not echoed whole
    }
}

}  // namespace
}  // namespace corvane::mapfile
