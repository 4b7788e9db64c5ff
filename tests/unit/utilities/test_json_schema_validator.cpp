/*
 * Checks JsonSchemaValidator with small schemas and documents, mostly by comparing complete error
 * texts. The checks usually go through syntax_error_text, which turns a call into either its
 * SyntaxError text or a fixed sentence, so one comparison covers both outcome and wording;
 * schema_error_text does this for construction alone. Files come from write_temp, which puts them
 * in one folder shared by the whole process. Loops and excessive nesting raise RuntimeError
 * instead and are caught by hand. One further test replays an installed draft-7 suite, with
 * shared_with_2020_12 choosing the groups that still apply.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "unit/cli_test_tree.hpp"
#include "utilities/json_schema_validator.hpp"

namespace unity_test_json_schema_validator {

using namespace corvane;
using Json = JsonSchemaValidator::Json;
namespace fs = std::filesystem;

namespace {

// Comparing the result with "no SyntaxError" asks whether the call was accepted; comparing it with
// a full text also pins the message. Exceptions of other types pass through and fail the calling
// test, so they are not mistaken for acceptance.
std::string syntax_error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const SyntaxError& e) {
        return e.str();
    }
    return "no SyntaxError";
}

// One folder of this process's own, removed when the program ends.
const corvane::testing_support::TempTree& temp_tree() {
    static const corvane::testing_support::TempTree tree;
    return tree;
}

// Returns the path of the written file. The name may contain folders, as in
// "remote/ints/integer.json". Tests share the folder, so two of them should not use one name for
// different contents.
fs::path write_temp(const std::string& name, const std::string& text) {
    return temp_tree().write(name, text);
}

// The validator is built and dropped without seeing a document, so a text returned from here
// proves that the schema was refused on loading.
std::string schema_error_text(const Json& schema, const JsonSchemaValidator::RemoteFolders& remotes = {}) {
    return syntax_error_text([&] { JsonSchemaValidator v(schema, remotes); });
}

// False for schemas whose meaning changed after draft 7: tuple "items", "additionalItems",
// "dependencies", "$ref" overriding its siblings, identifiers and remote references.
bool shared_with_2020_12(const Json& schema) {
    // Arrays are reached by recursion, for example the list under "allOf". One unsuitable member
    // rules out the whole schema.
    if (schema.is_array()) {
        for (const auto& s : schema)
            if (!shared_with_2020_12(s)) return false;
        return true;
    }
    // Boolean schemas such as true end here, and so do plain values like the 3 in "minLength": 3,
    // which hold nothing to look into.
    if (!schema.is_object()) return true;
    // The recursion treats the map under "properties" like a schema, so a property that is merely
    // called "dependencies" also excludes its group. That errs towards leaving out too much, and
    // the total expected by PublicSuiteSharedKeywords counts on it.
    if (schema.contains("additionalItems") || schema.contains("dependencies") || schema.contains("$id"))
        return false;
    // Only the array form is excluded; an object or boolean under "items" means the same in both
    // drafts and is examined by the loop below.
    if (schema.contains("items") && schema["items"].is_array()) return false;
    // A reference counts as shared when it stands alone and starts with "#". {"$ref":
    // "#/definitions/a", "maxItems": 1} has size 2 and is left out, and so is {"$ref":
    // "node.json"}. The is_string test lets a property named "$ref" through, whose value is a
    // schema.
    if (schema.contains("$ref") && schema["$ref"].is_string() &&
        (schema.size() > 1 || schema["$ref"].get<std::string>().rfind('#', 0) != 0))
        return false;
    // The values of "enum" and "const" are data. A "$id" inside them is no identifier and must not
    // exclude the schema.
    for (const auto& [k, v] : schema.items())
        if (k != "enum" && k != "const" && !shared_with_2020_12(v)) return false;
    return true;
}

}  // namespace

TEST(JsonSchemaValidator, SchemaDialectErrors) {
    // In the meta-schema "type" is a choice between a single name and a list of names. 5 fits
    // neither, so the text is that of a failed "anyOf", followed by the path to the value inside
    // the schema.
    EXPECT_EQ(syntax_error_text([] { JsonSchemaValidator v(Json::parse(R"({"type": 5})")); }),
              "Invalid JSON schema. Error: 5 is not valid under any of the given schemas in ['type']");
    EXPECT_EQ(syntax_error_text([] {
                  JsonSchemaValidator v(Json::parse(R"({"properties": {"a": {"minLength": -1}}})"));
              }),
              "Invalid JSON schema. Error: -1 is less than the minimum of 0 in "
              "['properties', 'a', 'minLength']");
    // Path indexes count from zero: "a" is in order, and the 3 behind it is entry 1.
    EXPECT_EQ(syntax_error_text([] { JsonSchemaValidator v(Json::parse(R"({"required": ["a", 3]})")); }),
              "Invalid JSON schema. Error: 3 is not of type 'string' in ['required', 1]");
    EXPECT_EQ(syntax_error_text([] { JsonSchemaValidator v(Json::parse(R"({"anyOf": []})")); }),
              "Invalid JSON schema. Error: [] is too short in ['anyOf']");
    // An empty schema accepts every document.
    JsonSchemaValidator any(Json::object());
    for (const char* doc : {"null", "[1]", "{\"a\": {}}", "\"x\""}) EXPECT_NO_THROW(any.validate(Json::parse(doc)));
}

TEST(JsonSchemaValidator, FileErrorsPassUnchanged) {
    // The fs::path is spelled out because a string literal converts to Json as well, and the
    // overload that reads a file is the one meant.
    EXPECT_THROW(JsonSchemaValidator(fs::path("/nonexistent/schema.json")), FileNotFoundError);
    // Broken JSON in the main schema file surfaces as the library's own exception. A broken file
    // reached through a reference is reported as SyntaxError instead, see RemoteFoldersStayInside.
    EXPECT_THROW(JsonSchemaValidator(write_temp("broken_schema.json", "{\"type\": ")),
                 nlohmann::json::parse_error);
    JsonSchemaValidator v(write_temp("schema.json", R"({"required": ["name"]})"));
    EXPECT_THROW(v.validate(fs::path("/nonexistent/doc.json")), FileNotFoundError);
    EXPECT_THROW(v.validate(write_temp("broken_doc.json", "{")), nlohmann::json::parse_error);
    // The empty path [] is the document itself. A missing property has no place of its own, so the
    // object that lacks it is named and printed.
    EXPECT_EQ(syntax_error_text([&] { v.validate(write_temp("empty_doc.json", "{}")); }),
              "Invalid JSON contents. Error: 'name' is a required property in [] ({}) vs. schema "
              "at ['required']");
    EXPECT_NO_THROW(v.validate(write_temp("good_doc.json", R"({"name": 1})")));
}

TEST(JsonSchemaValidator, DeepViolationNamesBothPaths) {
    const JsonSchemaValidator v(Json::parse(R"({
        "type": "object",
        "properties": {"b": {"type": "array", "items": {"$ref": "#/$defs/item"}}},
        "$defs": {"item": {"type": "object", "properties": {"c": {"type": "string"}}}}})"));
    // The third element has index 2. The schema path records the steps of the evaluation: it
    // passes through "$ref" and goes on with the keywords of the target, so "$defs" and "item" do
    // not appear in it.
    EXPECT_EQ(syntax_error_text([&] { v.validate(Json::parse(R"({"b": [{}, {}, {"c": 5}]})")); }),
              "Invalid JSON contents. Error: 5 is not of type 'string' in ['b', 2, 'c'] (5) vs. "
              "schema at ['properties', 'b', 'items', '$ref', 'properties', 'c', 'type']");
    // Several violations: one error only, and the validator stays usable.
    EXPECT_NE(syntax_error_text([&] { v.validate(Json::parse(R"({"b": [{"c": 1}, {"c": 2}]})")); }),
              "no SyntaxError");
    EXPECT_NO_THROW(v.validate(Json::parse(R"({"b": [{"c": "x"}]})")));
}

TEST(JsonSchemaValidator, TwentyTwentyKeywords) {
    struct Case {
        const char* schema;
        const char* doc;
        bool valid;
    };
    // Some rows depend on details. In the "anyOf" row both branches must be evaluated although the
    // first already matches: "a" is covered by one, "b" by the other, and stopping early would
    // leave "b" unevaluated. [1, 2, 1] contains 1 twice and reaches "minContains": 2, while [1, 2]
    // does not. 1.0 counts as an integer and equals the 1 in "enum", but [1] differs from [true],
    // since numbers and booleans are never equal. "éé" has two characters, although four bytes in
    // UTF-8.
    const Case cases[] = {
        {R"({"prefixItems": [{"type": "integer"}], "items": false})", "[1]", true},
        {R"({"prefixItems": [{"type": "integer"}], "items": false})", "[1, 2]", false},
        {R"({"properties": {"a": true}, "unevaluatedProperties": false})", R"({"a": 1})", true},
        {R"({"properties": {"a": true}, "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", false},
        {R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1})", true},
        {R"({"anyOf": [{"properties": {"a": true}}, {"properties": {"b": true}}],
             "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", true},
        {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})", false},
        {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1, "b": 1})", true},
        {R"({"dependentSchemas": {"a": {"required": ["c"]}}})", R"({"a": 1})", false},
        {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2, 1]", true},
        {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2]", false},
        {R"({"contains": {"const": 1}, "maxContains": 1})", "[1, 1]", false},
        {R"({"$defs": {"n": {"$anchor": "num", "type": "number"}}, "$ref": "#num"})", "1.5", true},
        {R"({"$defs": {"n": {"$anchor": "num", "type": "number"}}, "$ref": "#num"})", "\"x\"", false},
        {R"({"type": "integer"})", "1.0", true},
        {R"({"enum": [1, [true]]})", "1.0", true},
        {R"({"enum": [1, [true]]})", "[1]", false},
        {R"({"type": "string", "maxLength": 2})", "\"éé\"", true},
    };
    for (const auto& c : cases) {
        // Built outside the lambda, so a schema that is refused throws out of the test and does
        // not pass for a row with valid set to false.
        const JsonSchemaValidator v(Json::parse(c.schema));
        const bool ok = syntax_error_text([&] { v.validate(Json::parse(c.doc)); }) == "no SyntaxError";
        EXPECT_EQ(ok, c.valid) << c.schema << " / " << c.doc;
    }
}

// The cases of the public JSON-schema test suite for the keywords that draft 2020-12 shares
// with draft 7 (array-form "items", "additionalItems", "dependencies" and remote references
// changed meaning or are not shared).
TEST(JsonSchemaValidator, PublicSuiteSharedKeywords) {
    const fs::path suite = "/usr/share/json-schema-test-suite/tests/draft7";
    // The suite comes from a system package, so a machine without it skips the test.
    if (!fs::exists(suite)) GTEST_SKIP() << "json-schema-test-suite is not installed";
    // File names without their extension. "items" and "ref" mix shared and changed meanings, which
    // is why the groups are filtered one by one below.
    const char* files[] = {"additionalProperties", "allOf",     "anyOf",           "boolean_schema",
                           "const",                "contains",  "default",         "enum",
                           "exclusiveMaximum",     "exclusiveMinimum", "if-then-else", "maxItems",
                           "maxLength",            "maxProperties", "maximum",     "minItems",
                           "minLength",            "minProperties", "minimum",     "multipleOf",
                           "not",                  "oneOf",     "pattern",         "patternProperties",
                           "properties",           "propertyNames", "required",    "type",
                           "uniqueItems",          "items",     "ref"};
    // Counts the cases that really ran. A filter that skips too much would otherwise go unnoticed,
    // since skipped groups cannot fail. The final total changes with the file list, the filter and
    // the installed files.
    int checked = 0;
    for (const char* name : files) {
        std::ifstream in(suite / (std::string(name) + ".json"));
        const Json groups = Json::parse(in);
        for (const auto& group : groups) {
            if (!shared_with_2020_12(group["schema"])) continue;
            std::optional<JsonSchemaValidator> v;
            try {
                v.emplace(group["schema"]);
            } catch (const SyntaxError& e) {
                // A refused schema is reported once and its cases are not counted, so the total at
                // the end is off as well.
                ADD_FAILURE() << name << ": " << group["description"] << ": " << e.str();
                continue;
            }
            for (const auto& t : group["tests"]) {
                const bool ok =
                    syntax_error_text([&] { v->validate(t["data"]); }) == "no SyntaxError";
                EXPECT_EQ(ok, t["valid"].get<bool>())
                    << name << ": " << group["description"] << " / " << t["description"];
                ++checked;
            }
        }
    }
    // Counted independently over the Debian package's draft-7 files with the same filter.
    EXPECT_EQ(checked, 351);
}

TEST(JsonSchemaValidator, ShippedSchemasAreValid) {
    const fs::path dir = fs::path(CORVANE_SOURCE_DIR) / "schemas";
    std::vector<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_NO_THROW(JsonSchemaValidator{entry.path()}) << entry.path();
        seen.push_back(entry.path().filename().string());
    }
    // The folder is read in no fixed order, while the comparison below needs one. A schema added
    // to or removed from the folder has to be entered in that list too.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"c_info.schema.json", "merge.schema.json"}));  // every schema the installation ships
}

// A reference that names nothing refuses the schema when it is read, naming the reference and
// where it is, rather than failing later on some document.
TEST(JsonSchemaValidator, UnresolvableReferencesRefusedAtLoad) {
    // The text gives the reference as written, then the full address it resolved to, then its
    // place. A schema without "$id" has the base address "urn:corvane:schema".
    EXPECT_EQ(schema_error_text(Json::parse(R"({"properties": {"a": {"$ref": "#/$defs/missing"}}})")),
              "Invalid JSON schema. Error: Unresolvable JSON schema reference '#/$defs/missing' "
              "(urn:corvane:schema#/$defs/missing) in ['properties', 'a', '$ref']");
    EXPECT_EQ(schema_error_text(Json::parse(R"({"$defs": {"x": {}}, "items": {"$ref": "#nowhere"}})")),
              "Invalid JSON schema. Error: Unresolvable JSON schema reference '#nowhere' "
              "(urn:corvane:schema#nowhere) in ['items', '$ref']");
    // Another document is read only through a folder given for its address: nothing is fetched.
    EXPECT_EQ(schema_error_text(Json::parse(R"({"$id": "http://example.com/root.json", "$ref": "other.json"})")),
              "Invalid JSON schema. Error: Unresolvable JSON schema reference 'other.json' "
              "(http://example.com/other.json) in ['$ref']");
    // A reference into a sub-schema with its own $id resolves against that $id.
    const JsonSchemaValidator nested(Json::parse(R"({
        "$id": "http://example.com/a/root.json",
        "$defs": {"inner": {"$id": "b/inner.json", "$defs": {"n": {"type": "integer"}},
                            "$ref": "#/$defs/n"}},
        "$ref": "b/inner.json"})"));
    EXPECT_NO_THROW(nested.validate(Json(3)));
    // Two references are followed one after the other, hence "$ref" twice in the schema path.
    EXPECT_EQ(syntax_error_text([&] { nested.validate(Json("x")); }),
              "Invalid JSON contents. Error: 'x' is not of type 'integer' in [] ('x') vs. schema at "
              "['$ref', '$ref', 'type']");
}

// Documents are read from a given folder by their address; an address cannot climb out of it.
TEST(JsonSchemaValidator, RemoteFoldersStayInside) {
    // This file lies inside the folder that is handed over, secret.json directly beside that
    // folder. Since secret.json really exists, the refusals below show that it is out of reach and
    // not merely absent.
    write_temp("remote/ints/integer.json", R"({"type": "integer"})");
    write_temp("secret.json", R"({"type": "string"})");
    const JsonSchemaValidator::RemoteFolders remotes{{"http://h.test/", temp_tree().root() / "remote"}};
    const JsonSchemaValidator v(Json::parse(R"({"$ref": "http://h.test/ints/integer.json"})"), remotes);
    EXPECT_NO_THROW(v.validate(Json(1)));
    // Json("1") is a string, not the number 1, so the "integer" schema read from the file has to
    // refuse it.
    EXPECT_NE(syntax_error_text([&] { v.validate(Json("1")); }), "no SyntaxError");
    // A document there that is not JSON refuses the schema, naming the file and the reference.
    const fs::path broken = write_temp("remote/broken.json", "{\"type\": ");
    const std::string text =
        schema_error_text(Json::parse(R"({"items": {"$ref": "http://h.test/broken.json"}})"), remotes);
    // Only the beginning and, further down, the end are compared; what lies between is the JSON
    // library's own wording.
    EXPECT_EQ(text.rfind("Invalid JSON schema. Error: The schema " + broken.string() +
                             " for http://h.test/broken.json is not valid JSON ([json.exception.parse_error.101]",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(") in ['items', '$ref']"), std::string::npos) << text;
    // The climb is tried plainly and with the dots percent-encoded in either case; the third
    // address first enters "ints" and then goes up two levels. In the last, "/etc/passwd" remains
    // after the prefix, and joining an absolute path to a folder with fs::path's "/" would discard
    // the folder.
    for (const char* ref : {"http://h.test/../secret.json", "http://h.test/%2e%2e/secret.json",
                            "http://h.test/ints/%2E%2E/%2E%2E/secret.json", "http://h.test//etc/passwd"}) {
        const std::string text = schema_error_text(Json{{"$ref", ref}}, remotes);
        EXPECT_EQ(text.rfind("Invalid JSON schema. Error: Unresolvable JSON schema reference", 0), 0u)
            << ref << ": " << text;
    }
}

TEST(JsonSchemaValidator, PatternsAreRegularExpressionsOfTheDialect) {
    // Offset 3 is the end of the three-character pattern, where the bracket is still open.
    EXPECT_EQ(schema_error_text(Json::parse(R"({"properties": {"a": {"pattern": "(ab"}}})")),
              "Invalid JSON schema. Error: '(ab' is not a 'regex' (missing ')' at offset 3) in "
              "['properties', 'a', 'pattern']");
    // The pattern is \a. The message prints it quoted with the backslash doubled, and the C++
    // literal doubles it again, which makes four. The fault is in a key, so the path stops at
    // "patternProperties".
    EXPECT_EQ(schema_error_text(Json::parse(R"({"patternProperties": {"\\a": true}})")),
              "Invalid JSON schema. Error: '\\\\a' is not a 'regex' (invalid escape at offset 1) in "
              "['patternProperties']");
    // Code points, not bytes: one letter of two bytes matches one ".".
    const JsonSchemaValidator v(Json::parse(R"({"pattern": "^\\p{Lu}.$"})"));
    EXPECT_NO_THROW(v.validate(Json("\u00c9\u00e9")));
    EXPECT_EQ(syntax_error_text([&] { v.validate(Json("e\u00e9")); }),
              "Invalid JSON contents. Error: 'e\u00e9' does not match '^\\\\p{Lu}.$' in [] ('e\u00e9') vs. "
              "schema at ['pattern']");
}

TEST(JsonSchemaValidator, MovedValidatorKeepsWorking) {
    JsonSchemaValidator a(Json::parse(R"({"$defs": {"s": {"type": "string"}}, "items": {"$ref": "#/$defs/s"}})"));
    // The reference to "#/$defs/s" has to find its target from the new object as well; the refusal
    // of [1] shows that it is still followed.
    JsonSchemaValidator b(std::move(a));
    EXPECT_NO_THROW(b.validate(Json::parse(R"(["x"])")));
    EXPECT_NE(syntax_error_text([&] { b.validate(Json::parse("[1]")); }), "no SyntaxError");
    JsonSchemaValidator c(Json::object());
    // c accepted everything until now, so a refusal afterwards proves that its former schema was
    // replaced.
    c = std::move(b);
    EXPECT_NE(syntax_error_text([&] { c.validate(Json::parse("[1]")); }), "no SyntaxError");
}

// A reference back to itself for the same value never ends: an error, not a stack overflow.
TEST(JsonSchemaValidator, ReferenceLoopWithoutProgressIsAnError) {
    // Both references resolve, so loading succeeds. The loop shows during evaluation, where a
    // leads to b and back to a with the value still being 1.
    const JsonSchemaValidator v(Json::parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
                                                "$ref": "#/$defs/a"})"));
    try {
        v.validate(Json(1));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.str(), "JSON schema references loop without end");
    }
    // Recursion that descends into the document is fine.
    const JsonSchemaValidator tree(Json::parse(R"({"type": "array", "items": {"$ref": "#"}})"));
    // "#" is the root schema again. Each round moves one array deeper, and the empty arrays end
    // the recursion.
    EXPECT_NO_THROW(tree.validate(Json::parse("[[[], [[]]]]")));
    EXPECT_NE(syntax_error_text([&] { tree.validate(Json::parse("[[1]]")); }), "no SyntaxError");
}

// "format" annotates only, unless asked to assert (or the meta-schema takes format-assertion).
TEST(JsonSchemaValidator, FormatsAssertOnlyWhenAsked) {
    const Json schema = Json::parse(R"({"properties": {"ip": {"format": "ipv4"}, "when": {"format": "date"}}})");
    const JsonSchemaValidator lax(schema);
    // Both values are malformed, 300 being above 255 and 2023 having no 29 February, yet they are
    // accepted as long as formats only annotate.
    EXPECT_NO_THROW(lax.validate(Json::parse(R"({"ip": "300.1.1.1", "when": "2023-02-29"})")));
    const JsonSchemaValidator strict(schema, JsonSchemaValidator::Options({}, true));
    EXPECT_NO_THROW(strict.validate(Json::parse(R"({"ip": "10.0.0.255", "when": "2024-02-29", "x": 1})")));
    // Only one property is given, so there is a single violation and the text does not depend on
    // which one is reported first.
    EXPECT_EQ(syntax_error_text([&] { strict.validate(Json::parse(R"({"ip": "300.1.1.1"})")); }),
              "Invalid JSON contents. Error: '300.1.1.1' is not a 'ipv4' in ['ip'] ('300.1.1.1') vs. schema at "
              "['properties', 'ip', 'format']");
    EXPECT_EQ(syntax_error_text([&] { strict.validate(Json::parse(R"({"when": "2023-02-29"})")); }),
              "Invalid JSON contents. Error: '2023-02-29' is not a 'date' in ['when'] ('2023-02-29') vs. schema "
              "at ['properties', 'when', 'format']");
    // Formats apply to strings only.
    EXPECT_NO_THROW(strict.validate(Json::parse(R"({"ip": 5})")));
}

// Nesting beyond what the evaluation is bounded to ends in an error, never a stack overflow.
TEST(JsonSchemaValidator, DeepNestingEndsInAnError) {
    const JsonSchemaValidator tree(Json::parse(R"({"items": {"$ref": "#"}})"));
    const std::size_t n = 100000;
    // The nesting has to survive parsing to reach validate; the library's parser keeps its open
    // arrays in a container and does not recurse.
    const Json deep = Json::parse(std::string(n, '[') + std::string(n, ']'));
    try {
        tree.validate(deep);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // RuntimeError and not SyntaxError: the evaluation was given up, which says nothing about
        // whether the document is valid.
        EXPECT_EQ(e.str(), "JSON schema and document nest too deeply");
    }
    std::string schema;
    // Every round opens one brace, closed again by the 5000 at the end; with two rounds the text
    // would be {"not": {"not": {}}}.
    for (std::size_t i = 0; i < 5000; ++i) schema += R"({"not": )";
    schema += "{}" + std::string(5000, '}');
    try {
        // No document is involved here, so the bound on nesting also holds while a schema is being
        // loaded.
        JsonSchemaValidator v{Json::parse(schema)};
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.str(), "JSON schema and document nest too deeply");
    }
}

}  // namespace unity_test_json_schema_validator
