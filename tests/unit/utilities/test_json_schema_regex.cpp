// The regular expressions of JSON schemas, compared with the JavaScript engine of node (RegExp with
// the "u" flag), the dialect's own reference, on hand-picked and on seeded random patterns.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utilities/json_schema_regex.hpp"
#include "utilities/subprocess.hpp"

using corvane::ecma_regex::Regex;
using corvane::ecma_regex::RegexError;
using Json = nlohmann::json;

namespace {

const char* const kNode = "/usr/bin/node";

// For each [pattern, [texts]]: null when RegExp refuses the pattern, else one verdict per text.
Json node_verdicts(const Json& cases) {
    // The script reads all of stdin before parsing. A pattern that RegExp cannot construct yields
    // null for its whole entry, which keeps the result aligned with the cases by index.
    const char* script =
        "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const "
        "out=JSON.parse(s).map(([p,ts])=>{"
        "let r;try{r=new RegExp(p,'u')}catch(e){return null}return ts.map(t=>r.test(t))});"
        "process.stdout.write(JSON.stringify(out))})";
    corvane::ProcessOptions opt;
    // The cases travel through stdin as JSON, so patterns full of quotes and backslashes need no
    // escaping for a command line.
    opt.stdin_bytes = cases.dump();
    const auto res = corvane::run_process({kNode, "-e", script}, opt);
    if (!res.ok())
        throw std::runtime_error("node failed: " + res.status_text() + " " + res.stderr_data);
    return Json::parse(res.stdout_data);
}

// Our verdicts in the same form; a pattern we refuse is null.
Json our_verdicts(const Json& cases) {
    Json out = Json::array();
    for (const auto& c : cases) {
        try {
            const Regex r(c[0].get<std::string>());
            Json v = Json::array();
            for (const auto& t : c[1]) v.push_back(r.search(t.get<std::string>()));
            // The row is added only after every text has been searched, so a RegexError at any
            // point leaves a single null for this case and never a partial row.
            out.push_back(v);
        } catch (const RegexError&) {
            out.push_back(nullptr);
        }
    }
    return out;
}

// This has to return void, because GTEST_SKIP and ASSERT_EQ leave the function with a plain
// return. They do not end the calling test, so a caller should do nothing after this call that
// relies on the comparison.
void compare_with_node(const Json& cases) {
    if (!std::filesystem::exists(kNode)) GTEST_SKIP() << kNode << " is not installed";
    const Json want = node_verdicts(cases), got = our_verdicts(cases);
    ASSERT_EQ(want.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A refusal must be mutual. When just one side refuses, the failure says which one, and
        // the continue keeps the loop below from indexing into a null.
        if (want[i].is_null() || got[i].is_null()) {
            EXPECT_EQ(got[i].is_null(), want[i].is_null())
                << "pattern " << cases[i][0]
                << (want[i].is_null() ? " is refused by RegExp" : " is refused here");
            continue;
        }
        for (std::size_t j = 0; j < want[i].size(); ++j)
            EXPECT_EQ(got[i][j], want[i][j])
                << "pattern " << cases[i][0] << " on " << cases[i][1][j];
    }
}

}  // namespace

TEST(JsonSchemaRegex, HandPickedPatternsAsRegExpReadsThem) {
    // The texts include a no-break space and a byte order mark, which ECMAScript counts as white
    // space, and dragons outside the 16-bit range, which one dot has to match whole under the "u"
    // flag. Accented and Greek letters separate \w, which is ASCII only, from \p{L}.
    const std::vector<std::string> texts{
        "",     "a",   "abc",      "ABC",          "a1_",     "é",    "π", "\n",
        "a\nb", " \t", "\xc2\xa0", "\xef\xbb\xbf", "x-y",     "aaab", "🐲", "🐲🐲",
        "🐉",    "αβγ", "Ωmega",    "12-34",        "foo.bar", "[]",   "\\"};
    const char* patterns[] = {
        "^abc$",
        "a|b|",
        "^$",
        ".",
        "^.$",
        "^..$",
        "[a-c]+",
        "[^a]",
        "[]",
        "[^]",
        "\\d+",
        "\\D",
        "\\w",
        "\\W",
        "\\s",
        "\\S",
        "^\\s$",
        "\\bb",
        "\\Bb",
        "a\\b",
        "\\p{L}",
        "\\p{Letter}+$",
        "\\P{L}",
        "\\p{Lu}",
        "\\p{Ll}",
        "\\p{N}",
        "\\p{Nd}",
        "\\p{digit}",
        "\\p{gc=Lu}",
        "\\p{General_Category=Letter}",
        "\\p{Any}",
        "\\p{ASCII}",
        "[\\p{L}\\d]",
        "[^\\p{L}]",
        "\\p{Sm}",
        "\\p{Zs}",
        "\\p{Cf}",
        "^🐲*$",
        "^.$",
        "\\u{1F432}",
        "\\ud83d\\udc32",
        "[🐉-🐲]",
        "\\x41",
        "\\u0041",
        "\\cJ",
        "\\0",
        "a{2}",
        "a{1,2}b",
        "a{2,}",
        "(?:ab)+",
        "(a|ab)(c|bcd)",
        "a(?=b)",
        "a(?!b)",
        "(?<=a)b",
        "(?<!a)b",
        "(?<=\\d{2})-",
        "(?<n>a)",
        "[\\-]",
        "[a\\-z]",
        "[\\b]",
        "\\.",
        "\\/",
        "^\\[\\]$",
        "\\\\",
        "x*y*z*",
        "(a*)*b",
        "(?=(a+))a*b",
        "[\\s\\S]",
        "\\p{Script=Greek}",
        "\\p{sc=Latn}+",
        "\\p{scx=Grek}",
        "\\p{Script_Extensions=Latin}",
        "\\p{Alphabetic}",
        "\\p{Alpha}",
        "\\P{White_Space}",
        "\\p{space}",
        "\\p{Emoji}",
        "\\p{Uppercase}",
        "\\p{gc=Alphabetic}",
        "\\p{gc=Any}",
        "\\p{Greek}",
        "\\p{script=Greek}",
        "\\p{alphabetic}",
        "\\p{Foo}",
        "\\a",
        "(?i)abc",
        "(?P<n>x)",
        "a{",
        "{1}",
        "]",
        "}",
        "a**",
        "a{2,1}",
        "[z-a]",
        "\\u{110000}",
        "(?<n>a)(?<n>b)",
        "(",
        ")",
        "[\\d-z]",
        "\\k<n>",
        "\\1",
        "(?#c)",
        "\\-",
        "a{,5}",
        "(?:)",
        "|",
        "a??",
        "a+?b",
        "^(?!.*bar).*$",
    };
    Json cases = Json::array();
    for (const char* p : patterns) {
        // Back-references are refused here (they need backtracking); RegExp takes them.
        if (std::string(p).find("\\k") != std::string::npos || std::string(p) == "\\1") continue;
        cases.push_back(Json::array({p, texts}));
    }
    compare_with_node(cases);
}

TEST(JsonSchemaRegex, SeededRandomPatternsAsRegExpReadsThem) {
    // The fixed seed repeats the same cases from run to run of one build. The standard does not
    // fix the algorithm of uniform_int_distribution, so another standard library may generate
    // different patterns.
    std::mt19937 rng(20201212);
    const std::vector<std::string> atoms{
        "a", "b", ".",      "[ab]", "[^a]", "\\d", "\\w",   "\\s",   "\\p{L}", "\\P{Ll}",
        "é", "1", "[a-c1]", "^",    "$",    "\\b", "(?=a)", "(?!b)", "(?<=a)", "(?<!1)"};
    // The empty entry is repeated so that three atoms in ten carry no quantifier. The others also
    // land on anchors and lookarounds, which yields patterns that RegExp refuses and so tests
    // refusals too.
    const std::vector<std::string> quantifiers{"",  "",    "",      "*",    "+",
                                               "?", "{2}", "{1,3}", "{0,}", "*?"};
    // The entries are strings rather than characters because é takes two bytes in UTF-8.
    const std::string alphabet[] = {"a", "b", "1", " ", "é", "_", "A", "\n"};
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // Builds a sequence of one to four atoms, each with a quantifier. About one atom in four
    // becomes a group with two alternatives, generated by recursion; the depth limit allows at
    // most two levels of groups and so guarantees an end.
    std::function<std::string(int)> gen = [&](int depth) {
        std::string out;
        const std::size_t n = 1 + pick(4);
        for (std::size_t i = 0; i < n; ++i) {
            std::string atom;
            if (depth < 2 && pick(4) == 0)
                atom = (pick(2) ? "(" : "(?:") + gen(depth + 1) + "|" + gen(depth + 1) + ")";
            else
                atom = atoms[pick(atoms.size())];
            out += atom + quantifiers[pick(quantifiers.size())];
        }
        return out;
    };
    Json cases = Json::array();
    for (int i = 0; i < 400; ++i) {
        Json texts = Json::array();
        for (int j = 0; j < 12; ++j) {
            std::string t;
            // Texts have zero to six symbols, so the empty text occurs as well.
            for (std::size_t k = pick(7); k > 0; --k) t += alphabet[pick(8)];
            texts.push_back(t);
        }
        cases.push_back(Json::array({gen(0), texts}));
    }
    // All 400 patterns go to node in one batch, so the process is started only once.
    compare_with_node(cases);
}

TEST(JsonSchemaRegex, RefusalsNameTheReasonAndOffset) {
    // The offset is where the parser stood when it gave up, not always the start of the faulty
    // part. For "a{2,1}" it is 6, just after the closing brace, and for "(ab" it is 3, the end of
    // the pattern, while for "ab)" it is 2, the parenthesis itself.
    const std::pair<const char*, const char*> cases[] = {
        {"a{2,1}", "numbers out of order in {} quantifier at offset 6"},
        {"(ab", "missing ')' at offset 3"},
        {"ab)", "unmatched ')' at offset 2"},
        {"\\a", "invalid escape at offset 1"},
        {"(?i)x", "invalid group at offset 2"},
        {"\\p{Nope}", "unknown Unicode property 'Nope' at offset 8"},
        {"(a)\\1", "back-references are not supported at offset 4"},
        {"*", "nothing to repeat at offset 0"},
    };
    for (const auto& [pattern, why] : cases) {
        try {
            Regex r(pattern);
            ADD_FAILURE() << pattern << " was accepted";
        } catch (const RegexError& e) {
            EXPECT_EQ(std::string(e.what()), why) << pattern;
        }
    }
}

// Hostile patterns end in an error, not a stack overflow, and nested repetition does not take
// exponential time: a backtracking matcher would not finish these.
TEST(JsonSchemaRegex, HostilePatternsStayBounded) {
    // The parentheses are balanced, so the nesting depth is the only ground for refusal.
    const std::string deep = std::string(20000, '(') + std::string(20000, ')');
    try {
        Regex r(deep);
        ADD_FAILURE() << "20000 nested groups were accepted";
    } catch (const RegexError& e) {
        // Only the start of the message is compared, which leaves the rest of it, such as an
        // offset, free to change.
        EXPECT_EQ(std::string(e.what()).rfind("groups nest too deeply", 0), 0u) << e.what();
    }
    // Length alone is enough for a refusal, even without any nesting or repetition.
    EXPECT_THROW(Regex(std::string(200000, 'a')), RegexError);
    EXPECT_THROW(Regex("(a{1000}){1000}"), RegexError);  // a program too large to hold
    // The text holds no b, so a matcher that tries each way of splitting the run of a's between
    // the two stars would go through exponentially many before failing.
    EXPECT_FALSE(Regex("^(a*)*b$").search(std::string(20000, 'a')));
    EXPECT_FALSE(Regex("^(a|a)*(a|a)*(a|a)*c").search(std::string(5000, 'a')));
    // The same kind of nested repetition must still find a match that lies at the very end of a
    // long text.
    EXPECT_TRUE(Regex("(.*.*)*=").search(std::string(5000, 'x') + "="));
}
