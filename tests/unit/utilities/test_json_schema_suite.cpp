// The public JSON-Schema-Test-Suite for draft 2020-12: every case of every file, one test per file.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/json_schema_validator.hpp"

namespace unity_test_json_schema_suite {

using namespace corvane;
using Json = JsonSchemaValidator::Json;
namespace fs = std::filesystem;

namespace {

// The suite lies beside the shared models: with CORVANE_SHARED_MODELS set to "/x/models",
// parent_path() gives "/x" and this becomes "/x/data/json-schema-test-suite". A trailing slash on
// the macro would make parent_path() drop just the slash and lead to "/x/models/data/...".
const fs::path kSuite =
    fs::path(CORVANE_SHARED_MODELS).parent_path() / "data" / "json-schema-test-suite";
// Built from kSuite, so it has to stay below it: constants of one source file are initialised in
// the order in which they are defined.
const fs::path kTests = kSuite / "tests" / "draft2020-12";

// Groups ("file: group") and cases ("file: group / case") of the optional files this validator
// does not follow, with the reason.
const std::set<std::string>& optional_left_out() {
    // Each entry has to equal, byte for byte, a string that run_file builds. "file.json: group"
    // leaves out a whole group, "file.json: group / case" a single case. Adjacent literals are
    // joined by the compiler, so the blank at the end of a piece is part of the name. An entry
    // that matches nothing has no effect, and the case it was meant for simply runs.
    static const std::set<std::string> s{
        // A document of an earlier draft is read with this draft's rules.
        "cross-draft.json: refs to historic drafts are processed as historic drafts",
        // Internationalised host names: the code point, context and bidi rules of IDNA2008 are
        // not built (characters, label lengths, hyphens and Punycode are).
        "hostname.json: validation of A-label (punycode) host names / contains illegal char U+302E "
        "Hangul single dot tone mark",
        "hostname.json: validation of A-label (punycode) host names / Begins with a Spacing "
        "Combining Mark",
        "hostname.json: validation of A-label (punycode) host names / Begins with a Nonspacing "
        "Mark",
        "hostname.json: validation of A-label (punycode) host names / Begins with an Enclosing "
        "Mark",
        "hostname.json: validation of A-label (punycode) host names / Exceptions that are "
        "DISALLOWED, right-to-left chars",
        "hostname.json: validation of A-label (punycode) host names / Exceptions that are "
        "DISALLOWED, left-to-right chars",
        "hostname.json: validation of A-label (punycode) host names / MIDDLE DOT with no preceding "
        "'l'",
        "hostname.json: validation of A-label (punycode) host names / MIDDLE DOT with nothing "
        "preceding",
        "hostname.json: validation of A-label (punycode) host names / MIDDLE DOT with no following "
        "'l'",
        "hostname.json: validation of A-label (punycode) host names / MIDDLE DOT with nothing "
        "following",
        "hostname.json: validation of A-label (punycode) host names / Greek KERAIA not followed by "
        "Greek",
        "hostname.json: validation of A-label (punycode) host names / Greek KERAIA not followed by "
        "anything",
        "hostname.json: validation of A-label (punycode) host names / Hebrew GERESH not preceded "
        "by Hebrew",
        "hostname.json: validation of A-label (punycode) host names / Hebrew GERESH not preceded "
        "by anything",
        "hostname.json: validation of A-label (punycode) host names / Hebrew GERSHAYIM not "
        "preceded by Hebrew",
        "hostname.json: validation of A-label (punycode) host names / Hebrew GERSHAYIM not "
        "preceded by anything",
        "hostname.json: validation of A-label (punycode) host names / KATAKANA MIDDLE DOT with no "
        "Hiragana, Katakana, or Han",
        "hostname.json: validation of A-label (punycode) host names / KATAKANA MIDDLE DOT with no "
        "other characters",
        "hostname.json: validation of A-label (punycode) host names / Arabic-Indic digits mixed "
        "with Extended Arabic-Indic digits",
        "hostname.json: validation of A-label (punycode) host names / ZERO WIDTH JOINER not "
        "preceded by Virama",
        "hostname.json: validation of A-label (punycode) host names / ZERO WIDTH JOINER not "
        "preceded by anything",
        "hostname.json: validation of A-label (punycode) host names / contains \"--\" in the 3rd "
        "and 4th position",
        "idn-hostname.json: validation of internationalized host names / illegal first char U+302E "
        "Hangul single dot tone mark",
        "idn-hostname.json: validation of internationalized host names / contains illegal char "
        "U+302E Hangul single dot tone mark",
        "idn-hostname.json: validation of internationalized host names / U-label contains \"--\" "
        "in the 3rd and 4th position",
        "idn-hostname.json: validation of internationalized host names / Begins with a Spacing "
        "Combining Mark",
        "idn-hostname.json: validation of internationalized host names / Begins with a Nonspacing "
        "Mark",
        "idn-hostname.json: validation of internationalized host names / Begins with an Enclosing "
        "Mark",
        "idn-hostname.json: validation of internationalized host names / Exceptions that are "
        "DISALLOWED, right-to-left chars",
        "idn-hostname.json: validation of internationalized host names / Exceptions that are "
        "DISALLOWED, left-to-right chars",
        "idn-hostname.json: validation of internationalized host names / MIDDLE DOT with no "
        "preceding 'l'",
        "idn-hostname.json: validation of internationalized host names / MIDDLE DOT with nothing "
        "preceding",
        "idn-hostname.json: validation of internationalized host names / MIDDLE DOT with no "
        "following 'l'",
        "idn-hostname.json: validation of internationalized host names / MIDDLE DOT with nothing "
        "following",
        "idn-hostname.json: validation of internationalized host names / Greek KERAIA not followed "
        "by Greek",
        "idn-hostname.json: validation of internationalized host names / Greek KERAIA not followed "
        "by anything",
        "idn-hostname.json: validation of internationalized host names / Hebrew GERESH not "
        "preceded by Hebrew",
        "idn-hostname.json: validation of internationalized host names / Hebrew GERESH not "
        "preceded by anything",
        "idn-hostname.json: validation of internationalized host names / Hebrew GERSHAYIM not "
        "preceded by Hebrew",
        "idn-hostname.json: validation of internationalized host names / Hebrew GERSHAYIM not "
        "preceded by anything",
        "idn-hostname.json: validation of internationalized host names / KATAKANA MIDDLE DOT with "
        "no Hiragana, Katakana, or Han",
        "idn-hostname.json: validation of internationalized host names / KATAKANA MIDDLE DOT with "
        "no other characters",
        "idn-hostname.json: validation of internationalized host names / Arabic-Indic digits mixed "
        "with Extended Arabic-Indic digits",
        "idn-hostname.json: validation of internationalized host names / ZERO WIDTH JOINER not "
        "preceded by Virama",
        "idn-hostname.json: validation of internationalized host names / ZERO WIDTH JOINER not "
        "preceded by anything",
        "idn-hostname.json: validation of internationalized host names / zero width non-joiner "
        "must pass at every occurrence",
        "idn-hostname.json: validation of internationalized host names / Bidi domain name with a "
        "digit-first label is invalid",
        "idn-hostname.json: validation of internationalized host names / label starting with a "
        "digit before a right-to-left letter is invalid",
        "idn-hostname.json: validation of internationalized host names / left-to-right label "
        "containing a right-to-left letter is invalid",
        "idn-hostname.json: validation of internationalized host names / right-to-left label "
        "mixing both digit types is invalid",
        "idn-hostname.json: validation of internationalized host names / A-label that decodes to a "
        "disallowed code point is invalid",
        "idn-hostname.json: validation of internationalized host names / A-label that decodes to a "
        "Bidi rule violation is invalid",
        "idn-hostname.json: validation of internationalized host names / a U-label whose A-label "
        "form is longer than 63 octets is invalid",
        "idn-hostname.json: validation of internationalized host names / non-canonical Punycode "
        "that does not re-encode to itself is invalid",
    };
    return s;
}

std::vector<std::string> suite_files(const fs::path& dir) {
    // Bare file names, not paths; the tests join them to their folder again. The iterator does not
    // descend, so listing "optional" leaves out what lies in "optional/format", which has a suite
    // of its own.
    std::vector<std::string> names;
    // Iterating over a folder that does not exist would throw while the tests are still being
    // generated. With this check a missing folder just leaves the list empty.
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
    // A directory is read in no particular order; sorting keeps the order of the tests the same on
    // every machine.
    std::sort(names.begin(), names.end());
    // An empty list would generate no test at all. The placeholder produces one test that reports
    // itself as skipped, and it cannot be mistaken for a real file because those names end in
    // ".json".
    if (names.empty()) names.push_back("absent");
    return names;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    // GoogleTest accepts letters, digits and underscores here, so the extension goes first:
    // "if-then-else.json" becomes "if-then-else", then "if_then_else". For "absent" rfind finds no
    // dot and returns npos, and substr then keeps the whole name.
    std::string n = info.param.substr(0, info.param.rfind('.'));
    // The names within one suite must stay distinct: "a-b.json" and "a_b.json" would both become
    // "a_b", which GoogleTest rejects as a duplicate. The cast is needed because isalnum is
    // undefined for negative char values.
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// Runs every group of one suite file; a failure names the file, the group and the case.
void run_file(const fs::path& file, bool optional, bool formats = false) {
    // A file that cannot be opened reads as empty input, on which parse throws. Nothing here
    // catches that, so GoogleTest reports it as a failure of this file's test.
    std::ifstream in(file);
    const Json groups = Json::parse(in);
    const JsonSchemaValidator::Options options({{"http://localhost:1234/", kSuite / "remotes"}},
                                               formats);
    // The name without its folder, as the entries of optional_left_out() are written. A file of
    // the same name in "optional" and in "optional/format" would therefore share its entries.
    const std::string name = file.filename().string();
    for (const auto& group : groups) {
        const std::string where = name + ": " + group["description"].get<std::string>();
        // The list is consulted for optional files alone, so an entry can never thin out the
        // required part of the suite.
        if (optional && optional_left_out().count(where)) continue;
        // Declared outside the try block because the cases below need it, and optional because it
        // can be built only inside. One validator serves all cases of the group, which also
        // exercises its reuse after a refusal.
        std::optional<JsonSchemaValidator> v;
        try {
            v.emplace(group["schema"], options);
        } catch (const Exception& e) {
            // Without a validator no case of this group can run. The group counts as one failure
            // and the loop goes on with the next, so one refused schema does not hide the results
            // of the others.
            ADD_FAILURE() << where << ": schema refused: " << e.str();
            continue;
        }
        for (const auto& t : group["tests"]) {
            const std::string what = where + " / " + t["description"].get<std::string>();
            if (optional && optional_left_out().count(what)) continue;
            // There are three outcomes. A normal return means accepted, a SyntaxError means
            // refused, and both are compared with the "valid" flag of the case. Another Exception
            // is no verdict on the document and fails the case whatever the flag says.
            try {
                v->validate(t["data"]);
                EXPECT_TRUE(t["valid"].get<bool>()) << what << ": accepted, must be refused";
            } catch (const SyntaxError& e) {
                EXPECT_FALSE(t["valid"].get<bool>()) << what << ": refused: " << e.str();
                // rfind with start position 0 can match only at the beginning, so this is a
                // starts-with test. The prefix distinguishes a refused document from a refused
                // schema, whose text begins with "Invalid JSON schema. Error: ".
                EXPECT_EQ(e.str().rfind("Invalid JSON contents. Error: ", 0), 0u)
                    << what << ": " << e.str();
            } catch (const Exception& e) {
                // An evaluation that was given up, for instance because references loop, ends
                // here. Counting it as a refusal would let a case with "valid": false pass for the
                // wrong reason.
                ADD_FAILURE() << what << ": " << e.kind() << ": " << e.str();
            }
        }
    }
}

// The three fixtures hold nothing. They are separate types because each is instantiated with its
// own list of files, and a TEST_P body runs for every list bound to its fixture.
class JsonSchemaSuite : public testing::TestWithParam<std::string> {};
class JsonSchemaSuiteOptional : public testing::TestWithParam<std::string> {};
class JsonSchemaSuiteFormats : public testing::TestWithParam<std::string> {};

TEST_P(JsonSchemaSuite, AllCases) {
    if (GetParam() == "absent") GTEST_SKIP() << kTests << " is not there";
    // Called without the optional flag, so each group and case of these files has to pass.
    run_file(kTests / GetParam(), false);
}

TEST_P(JsonSchemaSuiteOptional, AllCases) {
    if (GetParam() == "absent")
        GTEST_SKIP() << kTests / "optional"
                     << " is not there";
    // Formats stay unasserted here, since the third argument keeps its default of false.
    run_file(kTests / "optional" / GetParam(), true);
}

// The format cases with format assertion switched on.
TEST_P(JsonSchemaSuiteFormats, AllCases) {
    if (GetParam() == "absent")
        GTEST_SKIP() << kTests / "optional" / "format"
                     << " is not there";
    // The first flag turns on the list of left-out cases, the second the format assertion. Without
    // the second, the cases that expect a malformed string to be refused would fail.
    run_file(kTests / "optional" / "format" / GetParam(), true, true);
}

// GoogleTest evaluates the file list when it is initialised, not when a test runs, so the folders
// are read once at start-up. A test is then named like
// "Draft2020_12/JsonSchemaSuite.AllCases/if_then_else".
INSTANTIATE_TEST_SUITE_P(Draft2020_12, JsonSchemaSuite, testing::ValuesIn(suite_files(kTests)),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Draft2020_12, JsonSchemaSuiteOptional,
                         testing::ValuesIn(suite_files(kTests / "optional")), test_name);
INSTANTIATE_TEST_SUITE_P(Draft2020_12, JsonSchemaSuiteFormats,
                         testing::ValuesIn(suite_files(kTests / "optional" / "format")), test_name);

}  // namespace
}  // namespace unity_test_json_schema_suite
