/*
 * Checks JSON documents against JSON Schema draft 2020-12 in two stages. Building a Compiled walks
 * the schema and the documents it refers to, notes base URI, vocabulary and anchors for each
 * sub-schema under its node address, compiles patterns and ties references to their targets.
 * Evaluation then walks schema and instance side by side without changing those tables, with the
 * running state in Ctx, paths and Annotations, and stops at the first Violation. The constructor
 * first tests the schema against the dialect's own meta-schema and only then compiles it, and
 * validate turns a Violation into a SyntaxError. As the tables are keyed by address, evaluation
 * must be given nodes of Compiled's own documents, never copies.
 */
#include "utilities/json_schema_validator.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/exceptions.hpp"
#include "utilities/json_schema_formats.hpp"
#include "utilities/json_schema_metaschemas.hpp"
#include "utilities/json_schema_regex.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

using Json = JsonSchemaValidator::Json;

namespace {

std::string py_repr(const Json& v) { return py::repr(py::PyValue::from_json(v)); }

// Binary mode hands the bytes to the JSON parser unchanged. An empty file gives an empty string
// here, and it is the parser that then refuses it.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileNotFoundError(path.string() + ": No such file or directory");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw OSError(path.string() + ": cannot read the file");
    return ss.str();
}

// A schema that cannot be built: the reason and where in the schema document it lies.
struct SchemaFault {
    std::string message;
    // An empty array means that the thrower did not know the place; vocabulary_of and link_one
    // catch such a fault, put in the path they know and rethrow.
    Json path;
};

// ------------------------------------------------------------------ URIs (RFC 3986)

struct Uri {
    // Absent and empty differ: "a?" has an empty query and "a" has none. resolve needs that
    // difference to decide whether the base's query is inherited, and str to decide whether to
    // write the delimiter.
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;

    // Cuts the string from left to right, with i at the start of what is still unread, and accepts
    // whatever it is given. "urn:corvane:schema" becomes scheme "urn" and path "corvane:schema",
    // since just the first colon can end a scheme.
    static Uri parse(const std::string& s) {
        Uri u;
        std::size_t i = 0;
        const auto colon = s.find(':');
        const auto first_delim = s.find_first_of("/?#");
        // A colon behind a slash, question mark or hash belongs to the path or later parts, so
        // "a/b:c" has no scheme. A colon in first place does not end a scheme either.
        if (colon != std::string::npos && colon > 0 &&
            (first_delim == std::string::npos || colon < first_delim)) {
            u.scheme = s.substr(0, colon);
            i = colon + 1;
        }
        // i is at most the length of s, where compare sees an empty piece and reports a
        // difference, so "urn:" gets through without an exception.
        if (s.compare(i, 2, "//") == 0) {
            const auto end = s.find_first_of("/?#", i + 2);
            u.authority =
                s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
            i = end == std::string::npos ? s.size() : end;
        }
        const auto path_end = s.find_first_of("?#", i);
        u.path = s.substr(i, path_end == std::string::npos ? std::string::npos : path_end - i);
        i = path_end == std::string::npos ? s.size() : path_end;
        if (i < s.size() && s[i] == '?') {
            const auto end = s.find('#', i);
            u.query = s.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? s.size() : end;
        }
        if (i < s.size() && s[i] == '#') u.fragment = s.substr(i + 1);
        return u;
    }

    std::string str(bool with_fragment = true) const {
        std::string out;
        if (scheme) out += *scheme + ":";
        if (authority) out += "//" + *authority;
        out += path;
        if (query) out += "?" + *query;
        if (with_fragment && fragment) out += "#" + *fragment;
        return out;
    }

    // Moves one segment at a time from input to out and lets ".." take the last one back. For
    // "/a/b/../c", out grows to "/a/b", then "/../c" shortens it to "/a" and leaves "/c", which
    // gives "/a/c".
    static std::string remove_dots(const std::string& in) {
        std::string input = in, out;
        while (!input.empty()) {
            if (input.rfind("../", 0) == 0)
                input.erase(0, 3);
            else if (input.rfind("./", 0) == 0)
                input.erase(0, 2);
            else if (input.rfind("/./", 0) == 0)
                input.erase(0, 2);
            else if (input == "/.")
                input = "/";
            else if (input.rfind("/../", 0) == 0 || input == "/..") {
                // Three characters go and the fourth, a slash, stays to open the next segment.
                // When out has no segment left to drop it just stays empty, so "/../x" becomes
                // "/x".
                input = input == "/.." ? "/" : input.substr(3);
                const auto cut = out.rfind('/');
                out.erase(cut == std::string::npos ? 0 : cut);
            } else if (input == "." || input == "..")
                input.clear();
            else {
                // Searching from position 1 after a leading slash moves that slash along with its
                // segment. It also makes sure that at least one character moves, so the loop ends
                // even for "//".
                const auto next = input.find('/', input[0] == '/' ? 1 : 0);
                out += input.substr(0, next);
                input.erase(0, next == std::string::npos ? input.size() : next);
            }
        }
        return out;
    }

    // `ref` resolved against this base.
    Uri resolve(const Uri& r) const {
        // The more of its own parts the reference brings, the less comes from the base: a scheme
        // replaces everything, an authority keeps only the base's scheme, and a path keeps scheme
        // and authority.
        Uri t;
        if (r.scheme) {
            t = r;
            t.path = remove_dots(r.path);
        } else {
            if (r.authority) {
                t.authority = r.authority;
                t.path = remove_dots(r.path);
                t.query = r.query;
            } else {
                // A reference such as "#/$defs/a" has no path, so it stays in the base document,
                // with the base's query unless it brings its own.
                if (r.path.empty()) {
                    t.path = path;
                    t.query = r.query ? r.query : query;
                } else {
                    if (r.path[0] == '/')
                        t.path = remove_dots(r.path);
                    else {
                        std::string merged;
                        // A base with an authority but no path needs the slash put in, or the host
                        // and the reference's path would run together.
                        if (authority && path.empty())
                            merged = "/" + r.path;
                        else {
                            // The reference replaces what follows the last slash: base path
                            // "/a/b.json" with "c.json" gives "/a/c.json". Without a slash the
                            // whole path goes, so "item.json" against "urn:corvane:schema" gives
                            // "urn:item.json".
                            const auto cut = path.rfind('/');
                            merged =
                                (cut == std::string::npos ? "" : path.substr(0, cut + 1)) + r.path;
                        }
                        t.path = remove_dots(merged);
                    }
                    t.query = r.query;
                }
                t.authority = authority;
            }
            t.scheme = scheme;
        }
        // The fragment comes from the reference alone; one in the base never carries over.
        t.fragment = r.fragment;
        return t;
    }
};

std::string resolve_uri(const std::string& base, const std::string& ref) {
    return Uri::parse(base).resolve(Uri::parse(ref)).str();
}

// "abc#frag" -> {"abc", "frag"}; no or an empty fragment gives "".
std::pair<std::string, std::string> split_fragment(const std::string& uri) {
    const auto pos = uri.find('#');
    if (pos == std::string::npos) return {uri, ""};
    return {uri.substr(0, pos), uri.substr(pos + 1)};
}

// Turns "%41" into "A". A percent sign without two hex digits behind it is kept as it stands, so
// "100%" comes back unchanged and stoi is given nothing it could refuse.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a JSON pointer, which must start with a slash because position 0 is skipped unread.
// "/a/b~1c" gives "a" and "b/c".
std::vector<std::string> pointer_tokens(const std::string& pointer) {
    std::vector<std::string> tokens;
    std::size_t start = 1;
    // Running up to and including the length keeps an empty last token: "/" names the member with
    // the empty key and gives one empty token, not none.
    while (start <= pointer.size()) {
        auto end = pointer.find('/', start);
        if (end == std::string::npos) end = pointer.size();
        std::string t = pointer.substr(start, end - start), res;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Both escapes are undone in a single pass, so "~01" becomes "~1". Replacing one
            // escape after the other could read that result again and make a slash of it.
            if (t[i] == '~' && i + 1 < t.size() && (t[i + 1] == '0' || t[i + 1] == '1')) {
                res += t[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                res += t[i];
            }
        }
        tokens.push_back(res);
        start = end + 1;
    }
    return tokens;
}

// ------------------------------------------------------------------ keyword tables

enum Vocab : unsigned {
    // One bit each, so the vocabularies in force for a sub-schema fit in one mask that is tested
    // with a bitwise and.
    kCore = 1,
    kApplicator = 2,
    kUnevaluated = 4,
    kValidation = 8,
    kMetaData = 16,
    kFormatAnnotation = 32,
    kContent = 64,
    kFormatAssertion = 128,
};
// kFormatAssertion is left out, so "format" rejects nothing by default; it takes assert_formats or
// a meta-schema that declares the assertion vocabulary.
constexpr unsigned kDefaultVocab =
    kCore | kApplicator | kUnevaluated | kValidation | kMetaData | kFormatAnnotation | kContent;
// Compared after the fragment is cut off, so the same URI with a trailing "#" is recognised too.
const std::string kDialect = "https://json-schema.org/draft/2020-12/schema";
// Base URI for a schema until its own $id replaces it; relative references need some base to
// resolve against.
const std::string kDefaultBase = "urn:corvane:schema";
constexpr int kMaxDepth =
    600;  // nested evaluations: about 85 levels of a schema, 250 of a document

// Gives 0 for a vocabulary not in the table; the caller refuses the schema only if that vocabulary
// is marked as required.
unsigned vocab_bit(const std::string& uri) {
    static const std::map<std::string, unsigned> m{
        {"https://json-schema.org/draft/2020-12/vocab/core", kCore},
        {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicator},
        {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
        {"https://json-schema.org/draft/2020-12/vocab/validation", kValidation},
        {"https://json-schema.org/draft/2020-12/vocab/meta-data", kMetaData},
        {"https://json-schema.org/draft/2020-12/vocab/format-annotation", kFormatAnnotation},
        {"https://json-schema.org/draft/2020-12/vocab/format-assertion", kFormatAssertion},
        {"https://json-schema.org/draft/2020-12/vocab/content", kContent}};
    auto it = m.find(uri);
    return it == m.end() ? 0 : it->second;
}

// Keywords that eval_keywords skips when kValidation is off. "format" is not among them because it
// has its own rule in keyword(), and "dependencies" is in neither this list nor the applicator
// list, so it runs under any vocabulary.
bool is_validation_keyword(const std::string& k) {
    static const std::set<std::string> s{"type",          "enum",
                                         "const",         "multipleOf",
                                         "maximum",       "exclusiveMaximum",
                                         "minimum",       "exclusiveMinimum",
                                         "maxLength",     "minLength",
                                         "pattern",       "maxItems",
                                         "minItems",      "uniqueItems",
                                         "maxContains",   "minContains",
                                         "maxProperties", "minProperties",
                                         "required",      "dependentRequired"};
    return s.count(k) > 0;
}

// Keywords that are skipped when kApplicator is off. The two unevaluated keywords are missing here
// because kUnevaluated governs them.
bool is_applicator_keyword(const std::string& k) {
    static const std::set<std::string> s{"prefixItems",
                                         "items",
                                         "contains",
                                         "additionalProperties",
                                         "properties",
                                         "patternProperties",
                                         "dependentSchemas",
                                         "propertyNames",
                                         "if",
                                         "then",
                                         "else",
                                         "allOf",
                                         "anyOf",
                                         "oneOf",
                                         "not"};
    return s.count(k) > 0;
}

// Calls f(child, key, index-or-npos) for every sub-schema that keyword `k` holds.
template <class F>
void for_each_subschema(const std::string& k, const Json& v, F&& f) {
    // $defs, definitions and contentSchema are visited although keyword() has no branch for them:
    // the identifiers and anchors inside must be known before a reference can reach them.
    static const std::set<std::string> single{
        "items",        "contains", "not",  "additionalProperties", "propertyNames",
        "if",           "then",     "else", "unevaluatedItems",     "unevaluatedProperties",
        "contentSchema"};
    static const std::set<std::string> maps{"properties", "patternProperties", "$defs",
                                            "definitions", "dependentSchemas"};
    static const std::set<std::string> arrays{"prefixItems", "allOf", "anyOf", "oneOf"};
    // The third argument tells whether the child lies one step below the keyword. Here the
    // keyword's value is itself the child, so the key is a null filler and callers must not add it
    // to a path.
    if (single.count(k)) {
        f(v, Json(), false);
    } else if (maps.count(k) && v.is_object()) {
        // The type test matters because the value may come from a document with another shape; a
        // value that is not an object is passed over, not iterated.
        for (const auto& [name, sub] : v.items()) f(sub, Json(name), true);
    } else if (k == "dependencies" && v.is_object()) {
        // A list of names is no schema and is left out; object_keyword reads such lists directly.
        for (const auto& [name, sub] : v.items())
            if (sub.is_object() || sub.is_boolean()) f(sub, Json(name), true);
    } else if (arrays.count(k) && v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) f(v[i], Json(i), true);
    }
}

// ------------------------------------------------------------------ instance helpers

bool is_type(const Json& v, const std::string& t) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "number") return v.is_number();
    // The value decides, not how it is stored: 5.0 is an integer, while 1.5, infinities and NaN
    // are not.
    if (t == "integer") {
        if (v.is_number_integer() || v.is_number_unsigned()) return true;
        if (v.is_number_float()) {
            const double d = v.get<double>();
            return std::isfinite(d) && std::floor(d) == d;
        }
    }
    return false;
}

// JSON equality with 1 == 1.0 and true != 1.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        // One floating-point side is enough to compare both as doubles, which is what makes 1
        // equal 1.0.
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        // The sign is tested before the cast, since -1 cast to 64 unsigned bits would equal
        // 18446744073709551615.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const Json& s = a.is_number_unsigned() ? b : a;
            const Json& u = a.is_number_unsigned() ? a : b;
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a == b;
    }
    // Numbers have been dealt with above, so differing types now mean unequal values, such as true
    // and 1.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes it is enough to look up the keys of one side; member order plays no
        // part.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !json_equal(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}

// Counts code points by leaving out the continuation bytes, those of the form 10xxxxxx. "é" is
// stored as C3 A9 and counts as 1, which is how minLength and maxLength measure.
std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string type_list_text(const Json& t) {
    if (t.is_string()) return py_repr(t);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) out += (i ? ", " : "") + py_repr(t[i]);
    return out;
}

// One violation: the message and where it lies in the document and the schema.
struct Violation {
    // Under a quiet Ctx the fields stay empty and only the presence of a Violation counts.
    std::string message;
    Json instance_path = Json::array();
    Json instance;
    Json schema_path = Json::array();
};

// What a schema evaluated of the instance, for unevaluatedProperties/unevaluatedItems.
struct Annotations {
    std::set<std::string> properties;
    std::size_t items = 0;  // items [0, items) evaluated
    bool all_items = false;
    std::set<std::size_t> item_set;  // further items evaluated (by contains)
    // Prefixes combine by the larger one, as [0, 2) lies within [0, 5); the sets are united.
    // Callers merge only after the sub-schema has held, so a failed branch contributes nothing.
    void merge(const Annotations& o) {
        properties.insert(o.properties.begin(), o.properties.end());
        items = std::max(items, o.items);
        all_items = all_items || o.all_items;
        item_set.insert(o.item_set.begin(), o.item_set.end());
    }
    bool item_done(std::size_t i) const { return all_items || i < items || item_set.count(i) > 0; }
};

}  // namespace

// ------------------------------------------------------------------ the compiled schema

struct JsonSchemaValidator::Compiled {
    struct Info {
        // References are resolved against this, and eval compares it to notice when it enters
        // another resource.
        std::string base;  // absolute URI of the resource the sub-schema belongs to
        unsigned vocab = kDefaultVocab;
        const Json* ref = nullptr;      // "$ref" target
        const Json* dyn_ref = nullptr;  // "$dynamicRef" target as first resolved
        std::string dyn_anchor;         // set when that target carries the matching $dynamicAnchor
    };

    // A deque because push_back leaves existing elements where they are. The tables below hold
    // pointers into these documents, and a vector would break them when it grows.
    std::deque<Json> documents;  // [0] the schema; then the documents loaded for references
    RemoteFolders remotes;
    bool assert_formats = false;
    // The key is the node's address, so two equal sub-schemas have separate entries. An entry also
    // marks a node as indexed, which index and lookup rely on.
    std::unordered_map<const Json*, Info> info;
    // Filled with emplace, as are the anchor tables, so the first schema to claim a URI keeps it.
    std::map<std::string, const Json*> resources;        // absolute URI -> resource root
    std::map<std::string, const Json*> anchors;          // absolute URI "#name" -> sub-schema
    std::map<std::string, const Json*> dynamic_anchors;  // absolute URI "#name" -> sub-schema
    // Keyed by the pattern text, so schemas that use the same pattern share one compiled
    // expression.
    std::map<std::string, ecma_regex::Regex> regexes;
    // The first of the documents, hence Compiled's own copy of the schema; check has to start from
    // this node.
    const Json* root = nullptr;

    // The order matters. The meta-schemas are loaded before the schema is indexed, so that $schema
    // and references can find them without a folder, and link comes last because it resolves
    // against the finished tables.
    Compiled(Json schema, Options options)
        : remotes(std::move(options.remotes)), assert_formats(options.assert_formats) {
        documents.push_back(std::move(schema));
        root = &documents.front();
        load_metaschemas();
        Json path = Json::array();
        index(*root, kDefaultBase, kDefaultVocab, path, true);
        link();
    }

    // The dialect's own meta-schemas are known by their published URIs.
    void load_metaschemas() {
        for (const auto& text : draft2020_12_metaschemas()) {
            documents.push_back(Json::parse(text));
            Json path = Json::array();
            index(documents.back(), kDefaultBase, kDefaultVocab, path, true);
        }
    }

    // Where a schema fault starts its way to the constructor, which catches it and reports message
    // and path as a SyntaxError.
    [[noreturn]] static void fault(std::string message, const Json& path) {
        throw SchemaFault{std::move(message), path};
    }

    // Turns the $schema of a resource into a vocabulary mask. This may load and index the
    // meta-schema it names, so index can be re-entered from here.
    unsigned vocabulary_of(const std::string& dialect, const Json& path) {
        const std::string uri = split_fragment(dialect).first;
        // The dialect itself is answered without a lookup, which also serves while the
        // meta-schemas are still being loaded.
        if (uri == kDialect) return kDefaultVocab;
        const Json* meta = nullptr;
        try {
            meta = find_resource(uri);
        } catch (SchemaFault& f) {
            if (f.path.empty()) f.path = path;
            throw;
        }
        if (!meta) return kDefaultVocab;  // another draft's dialect: read with this one's rules
        if (!meta->is_object() || !meta->contains("$vocabulary") ||
            !(*meta)["$vocabulary"].is_object())
            return kDefaultVocab;
        // A listed vocabulary counts whether it is marked true or false; the mark matters just for
        // unknown ones, where true refuses the schema and false ignores the name. With core and
        // validation listed the mask is 1 | 8 = 9, so applicators such as "properties" are
        // skipped.
        unsigned v = 0;
        for (const auto& [name, required] : (*meta)["$vocabulary"].items()) {
            const unsigned bit = vocab_bit(name);
            if (!bit && required == true)
                fault("Unsupported required vocabulary " + py_repr(Json(name)), path);
            v |= bit;
        }
        // Core applies even when the meta-schema does not list it.
        return v | kCore;
    }

    // Records the identifiers, anchors and keywords of schema `s` and its sub-schemas.
    void index(const Json& s, std::string base, unsigned vocab, Json& path, bool resource_root) {
        // A node can be reached more than once, for example through a pointer reference; the first
        // visit settles its base and vocabulary.
        if (info.count(&s)) return;
        if (s.is_object()) {
            // A $id moves the base for this schema and for everything below it, and starts a new
            // resource. Its fragment is dropped because resources are keyed without one.
            if (auto it = s.find("$id"); it != s.end() && it->is_string()) {
                base = split_fragment(resolve_uri(base, it->get<std::string>())).first;
                resource_root = true;
            }
            if (resource_root) resources.emplace(base, &s);
            // $schema counts only at the root of a resource; elsewhere the vocabulary is inherited
            // from the parent.
            if (auto it = s.find("$schema"); it != s.end() && it->is_string() && resource_root)
                vocab = vocabulary_of(resolve_uri(base, it->get<std::string>()), path);
            if (auto it = s.find("$anchor"); it != s.end() && it->is_string())
                anchors.emplace(base + "#" + it->get<std::string>(), &s);
            // Entered in both tables: as an ordinary anchor, so that $ref can reach it, and as a
            // dynamic one for the scope search of $dynamicRef.
            if (auto it = s.find("$dynamicAnchor"); it != s.end() && it->is_string()) {
                anchors.emplace(base + "#" + it->get<std::string>(), &s);
                dynamic_anchors.emplace(base + "#" + it->get<std::string>(), &s);
            }
        }
        // Recorded for boolean schemas as well, so lookup can see that they have been indexed, and
        // before the descent, so that children find their parent already entered.
        info[&s] = Info{base, vocab};
        if (!s.is_object()) return;
        for (const auto& [k, v] : s.items()) {
            path.push_back(k);
            // Compiling here refuses a bad pattern together with the schema and lets evaluation
            // use regexes.at without a miss. "pattern" is left alone without kValidation, just as
            // eval_keywords then skips it; patternProperties is compiled regardless, since
            // additionalProperties reads it as well.
            if ((k == "pattern" && v.is_string() && (vocab & kValidation)) ||
                k == "patternProperties") {
                std::vector<std::string> patterns;
                if (k == "pattern")
                    patterns.push_back(v.get<std::string>());
                else if (v.is_object())
                    for (const auto& [p, sub] : v.items()) patterns.push_back(p);
                // path already ends in the keyword, so a fault raised in this loop points at it.
                for (const auto& p : patterns) {
                    try {
                        regexes.emplace(p, ecma_regex::Regex(p));
                    } catch (const ecma_regex::RegexError& e) {
                        fault(py_repr(Json(p)) + " is not a 'regex' (" + e.what() + ")", path);
                    }
                }
            }
            // Children start as part of this resource, hence the false; one with its own $id
            // becomes a root when it is indexed. path is shared by the whole recursion, so each
            // push needs its matching erase.
            for_each_subschema(k, v, [&](const Json& sub, const Json& key, bool keyed) {
                if (keyed) path.push_back(key);
                index(sub, base, vocab, path, false);
                if (keyed) path.erase(path.size() - 1);
            });
            path.erase(path.size() - 1);
        }
    }

    // The document a URI names, read through the remote folders when not yet known.
    const Json* find_resource(const std::string& uri) {
        // Known URIs, including those of the meta-schemas, are answered without touching the disk,
        // so a document is read at most once per URI.
        if (auto it = resources.find(uri); it != resources.end()) return it->second;
        for (const auto& [prefix, folder] : remotes) {
            // A prefix that matches but has no such file does not end the search; the next
            // matching folder gets its turn.
            if (uri.rfind(prefix, 0) != 0) continue;
            // Decoding comes before normalising so that percent-encoded dots are resolved too.
            // "a/../b.json" becomes "b.json", while "../b.json" keeps its leading ".." and is
            // skipped below.
            const std::filesystem::path rel =
                std::filesystem::path(percent_decode(uri.substr(prefix.size()))).lexically_normal();
            if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
                continue;  // stays in the folder
            const auto file = folder / rel;
            if (!std::filesystem::is_regular_file(file)) continue;
            Json doc;
            try {
                doc = Json::parse(read_text(file));
            } catch (const Json::parse_error& e) {
                // Whoever named the document fills in where (an empty path here).
                throw SchemaFault{"The schema " + file.string() + " for " + uri +
                                      " is not valid JSON (" + e.what() + ")",
                                  Json::array()};
            }
            // Stored before indexing because the tables take addresses of nodes in the stored
            // document, not in the local one.
            documents.push_back(std::move(doc));
            const Json& d = documents.back();
            // Entering it before index runs also ends a cycle: a meta-schema that names itself in
            // $schema is found here and not loaded again.
            resources.emplace(uri, &d);  // its retrieval URI, whatever its own $id says
            Json path = Json::array();
            index(d, uri, kDefaultVocab, path, true);
            return &d;
        }
        // The callers decide what a miss means: vocabulary_of falls back to the default set, and
        // link_one refuses the schema.
        return nullptr;
    }

    // The sub-schema an absolute URI reference names; nullptr when none.
    const Json* lookup(const std::string& absolute) {
        // The fragment selects the way: none gives the whole document, a plain name goes through
        // the anchors, and one that starts with a slash is walked as a JSON pointer.
        const auto [doc_uri, fragment_raw] = split_fragment(absolute);
        const Json* doc = find_resource(doc_uri);
        if (!doc) return nullptr;
        const std::string fragment = percent_decode(fragment_raw);
        if (fragment.empty()) return doc;
        if (fragment[0] != '/') {
            auto it = anchors.find(doc_uri + "#" + fragment);
            return it == anchors.end() ? nullptr : it->second;
        }
        const Json* cur = doc;
        // Base and vocabulary are followed along the pointer, because it can cross a nested $id
        // and the target belongs to the nearest indexed schema above it.
        std::string base = info.count(doc) ? info[doc].base : doc_uri;
        unsigned vocab = info.count(doc) ? info[doc].vocab : kDefaultVocab;
        for (const auto& token : pointer_tokens(fragment)) {
            if (cur->is_object() && cur->contains(token)) {
                cur = &(*cur)[token];
            } else if (cur->is_array() && !token.empty() && token.size() < 10 &&
                       token.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoul(token) < cur->size()) {
                cur = &(*cur)[std::stoul(token)];
            } else {
                return nullptr;
            }
            if (auto it = info.find(cur); it != info.end())
                base = it->second.base, vocab = it->second.vocab;
        }
        // Without this entry info_of would throw as soon as evaluation reached the target. The new
        // node may hold references itself, which is why link makes further passes.
        if (!info.count(cur)) {  // a schema inside a keyword not known here: take it as one
            Json path = Json::array();
            index(*cur, base, vocab, path, false);
        }
        return cur;
    }

    // Resolves every reference once, so that an unresolvable one refuses the schema at once.
    void link() {
        // Works in passes because resolving a reference can load a document or index a new
        // sub-schema, and their references need linking as well. It ends with the pass that finds
        // no unlinked object.
        std::set<const Json*> done;
        bool more = true;
        while (more) {
            more = false;
            // The nodes are gathered first because link_one can insert into info, and a rehash
            // would invalidate the iterator of a loop running over it.
            std::vector<const Json*> todo;
            for (const auto& [node, i] : info)
                if (node->is_object() && !done.count(node)) todo.push_back(node);
            for (const Json* node : todo) {
                done.insert(node);
                more = true;
                link_one(*node);
            }
        }
    }

    void link_one(const Json& s) {
        const std::string base = info[&s].base;
        for (const char* k : {"$ref", "$dynamicRef"}) {
            auto it = s.find(k);
            if (it == s.end() || !it->is_string()) continue;
            const std::string absolute = resolve_uri(base, it->get<std::string>());
            const Json* target = nullptr;
            try {
                target = lookup(absolute);
            } catch (SchemaFault& f) {
                // A fault from a loaded file comes without a path, so the place of the reference
                // that asked for the file is put in.
                if (f.path.empty()) f.path = where(s, k);
                throw;
            }
            if (!target)
                fault("Unresolvable JSON schema reference " + py_repr(*it) + " (" + absolute + ")",
                      where(s, k));
            Info& i = info[&s];
            if (std::string(k) == "$ref") {
                i.ref = target;
            } else {
                i.dyn_ref = target;
                const std::string fragment = split_fragment(absolute).second;
                // Only a plain-name fragment whose target carries the same $dynamicAnchor makes
                // the reference dynamic. Otherwise dyn_anchor stays empty and $dynamicRef acts
                // like $ref.
                if (!fragment.empty() && fragment[0] != '/' && target->is_object()) {
                    auto a = target->find("$dynamicAnchor");
                    if (a != target->end() && *a == fragment) i.dyn_anchor = fragment;
                }
            }
        }
    }

    // The path of keyword `k` of `s` when `s` lies in the schema document; just `k` otherwise.
    Json where(const Json& s, const std::string& k) const {
        // Searches the whole schema tree, which is affordable because it runs just when a fault is
        // being reported.
        Json path = Json::array();
        if (find_path(*root, &s, path)) {
            path.push_back(k);
            return path;
        }
        return Json::array({k});
    }

    // Depth-first search by address, as equal sub-schemas may stand in several places. On success
    // path holds the way to the target; on failure it is back to what it was.
    static bool find_path(const Json& cur, const Json* target, Json& path) {
        if (&cur == target) return true;
        if (cur.is_object()) {
            for (const auto& [k, v] : cur.items()) {
                path.push_back(k);
                if (find_path(v, target, path)) return true;
                path.erase(path.size() - 1);
            }
        } else if (cur.is_array()) {
            for (std::size_t i = 0; i < cur.size(); ++i) {
                path.push_back(i);
                if (find_path(cur[i], target, path)) return true;
                path.erase(path.size() - 1);
            }
        }
        return false;
    }

    // ---------------------------------------------------------------- evaluation

    struct Ctx {
        // Pointers to Info::base, valid throughout an evaluation because the tables no longer
        // change by then.
        std::vector<const std::string*>
            scope;  // dynamic scope: the resources entered, outermost first
        // A stack with one entry for each follow still in progress; follow searches it to detect
        // endless loops.
        std::vector<std::pair<const Json*, const Json*>>
            refs;            // (target, instance) of the references followed
        // Set by valid(), which asks only whether a schema holds.
        bool quiet = false;  // inside a branch whose message nobody reads
        // Counts the nested evaluations of object schemas; boolean schemas return before it is
        // raised.
        int depth = 0;
    };

    // Even the empty Violation is a filled optional and so still means failure. Quiet mode saves
    // the copies of the instance and of both paths, which may be large.
    std::optional<Violation> fail(const Ctx& ctx, std::string msg, const Json& inst, const Json& ip,
                                  const Json& sp) const {
        if (ctx.quiet) return Violation{};
        return Violation{std::move(msg), ip, inst, sp};
    }

    // Found by address, so a copy of a schema object fails here even though it has the same
    // content.
    const Info& info_of(const Json& s) const {
        auto it = info.find(&s);
        if (it == info.end()) throw RuntimeError("JSON schema: a sub-schema was not prepared");
        return it->second;
    }

    // Checks `inst` against `s`; the first violation, or none. `ann` collects what was evaluated.
    std::optional<Violation> eval(const Json& s, const Json& inst, Json& ip, Json& sp,
                                  Annotations& ann, Ctx& ctx) const {
        // Bounded well inside the stack, sanitizer builds included.
        if (ctx.depth > kMaxDepth) throw RuntimeError("JSON schema and document nest too deeply");
        // Boolean schemas are settled before info_of, so they need no entry in the tables.
        if (s.is_boolean()) {
            if (s.get<bool>()) return std::nullopt;
            return fail(ctx, "False schema does not allow " + py_repr(inst), inst, ip, sp);
        }
        if (!s.is_object()) return std::nullopt;
        const Info& in = info_of(s);
        // The scope grows only when the evaluation crosses into another resource; several steps
        // within one resource add a single entry. The same flag decides about the pop, which keeps
        // the stack balanced.
        const bool entered = ctx.scope.empty() || *ctx.scope.back() != in.base;
        if (entered) ctx.scope.push_back(&in.base);
        ++ctx.depth;
        auto r = eval_keywords(s, in, inst, ip, sp, ann, ctx);
        --ctx.depth;
        if (entered) ctx.scope.pop_back();
        return r;
    }

    // Each keyword finds its name at the end of sp. The name is taken off only after success: a
    // Violation already has its copy of the paths and ends the walk, or came from valid(), which
    // throws its paths away.
    std::optional<Violation> eval_keywords(const Json& s, const Info& in, const Json& inst,
                                           Json& ip, Json& sp, Annotations& ann, Ctx& ctx) const {
        for (const auto& [k, v] : s.items()) {
            // "then" and "else" are run by "if", which knows the outcome. The two unevaluated
            // keywords wait for the loop below, because they need the annotations of all the other
            // keywords of this schema, wherever those stand.
            if (k == "unevaluatedProperties" || k == "unevaluatedItems" || k == "then" ||
                k == "else")
                continue;
            if (is_validation_keyword(k) && !(in.vocab & kValidation)) continue;
            if (is_applicator_keyword(k) && !(in.vocab & kApplicator)) continue;
            sp.push_back(k);
            auto r = keyword(s, in, k, v, inst, ip, sp, ann, ctx);
            if (r) return r;
            sp.erase(sp.size() - 1);
        }
        if (!(in.vocab & kUnevaluated)) return std::nullopt;
        for (const char* k : {"unevaluatedItems", "unevaluatedProperties"}) {
            auto it = s.find(k);
            if (it == s.end()) continue;
            sp.push_back(k);
            auto r = unevaluated(k, *it, inst, ip, sp, ann, ctx);
            if (r) return r;
            sp.erase(sp.size() - 1);
        }
        return std::nullopt;
    }

    // Evaluates one step down in the instance. Callers pass fresh Annotations and do not merge
    // them, as names and indexes found inside the child say nothing about its parent.
    std::optional<Violation> child(const Json& s, const Json& inst, const Json& seg, Json& ip,
                                   Json& sp, Annotations& ann, Ctx& ctx) const {
        ip.push_back(seg);
        auto r = eval(s, inst, ip, sp, ann, ctx);
        if (!r) ip.erase(ip.size() - 1);
        return r;
    }

    // A yes-or-no test with paths of its own. The previous quiet value is put back, not cleared,
    // so that a nested call does not switch messages on inside an outer quiet branch. After false,
    // ann may hold partial results and must not be used.
    bool valid(const Json& s, const Json& inst, Annotations& ann, Ctx& ctx) const {
        Json ip = Json::array(), sp = Json::array();
        const bool quiet = ctx.quiet;
        ctx.quiet = true;
        const bool ok = !eval(s, inst, ip, sp, ann, ctx);
        ctx.quiet = quiet;
        return ok;
    }

    // Evaluates a reference target on the same instance. A root of {"$ref": "#"} meets the same
    // pair of target and instance again and throws, while a recursive tree schema may go on, since
    // each child is a different instance.
    std::optional<Violation> follow(const Json& target, const Json& inst, Json& ip, Json& sp,
                                    Annotations& ann, Ctx& ctx) const {
        // The same reference reached again for the same value without progress never ends.
        for (const auto& [t, i] : ctx.refs)
            if (t == &target && i == &inst)
                throw RuntimeError("JSON schema references loop without end");
        ctx.refs.emplace_back(&target, &inst);
        Annotations sub;
        auto r = eval(target, inst, ip, sp, sub, ctx);
        ctx.refs.pop_back();
        if (!r) ann.merge(sub);
        return r;
    }

    std::optional<Violation> unevaluated(const std::string& k, const Json& v, const Json& inst,
                                         Json& ip, Json& sp, Annotations& ann, Ctx& ctx) const {
        if (k == "unevaluatedProperties" && inst.is_object()) {
            std::vector<std::string> extra;
            for (const auto& [name, value] : inst.items()) {
                // Names already covered by this schema's keywords or by sub-schemas that held are
                // passed over.
                if (ann.properties.count(name)) continue;
                // With false as the schema the names are collected, so one message can list them
                // all instead of stopping at the first.
                if (v.is_boolean() && !v.get<bool>()) {
                    extra.push_back(name);
                    continue;
                }
                Annotations sub;
                if (auto r = child(v, value, name, ip, sp, sub, ctx)) return r;
            }
            if (!extra.empty()) return extra_props(ctx, "Unevaluated", extra, inst, ip, sp);
            // The whole object now counts as evaluated, so an unevaluatedProperties in an
            // enclosing schema finds nothing left over.
            for (const auto& [name, value] : inst.items()) ann.properties.insert(name);
        }
        if (k == "unevaluatedItems" && inst.is_array()) {
            for (std::size_t i = 0; i < inst.size(); ++i) {
                if (ann.item_done(i)) continue;
                Annotations sub;
                if (auto r = child(v, inst[i], i, ip, sp, sub, ctx)) return r;
            }
            ann.all_items = true;
        }
        return std::nullopt;
    }

    std::optional<Violation> extra_props(const Ctx& ctx, const std::string& what,
                                         const std::vector<std::string>& names, const Json& inst,
                                         const Json& ip, const Json& sp) const {
        // Tested here as well as in fail, so that a quiet branch does not build the list of names
        // for nothing.
        if (ctx.quiet) return Violation{};
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i)
            list += (i ? ", " : "") + py_repr(Json(names[i]));
        return fail(ctx,
                    what + " properties are not allowed (" + list +
                        (names.size() == 1 ? " was" : " were") + " unexpected)",
                    inst, ip, sp);
    }

    // Keywords that apply to any instance come first, the rest are dispatched by the type of the
    // instance. So minLength on a number passes, and an unknown keyword falls through without
    // effect.
    std::optional<Violation> keyword(const Json& s, const Info& in, const std::string& k,
                                     const Json& v, const Json& inst, Json& ip, Json& sp,
                                     Annotations& ann, Ctx& ctx) const {
        if (k == "type") {
            bool ok = false;
            if (v.is_string())
                ok = is_type(inst, v.get<std::string>());
            else
                for (const auto& t : v)
                    ok = ok || (t.is_string() && is_type(inst, t.get<std::string>()));
            if (!ok)
                return fail(ctx, py_repr(inst) + " is not of type " + type_list_text(v), inst, ip,
                            sp);
        } else if (k == "enum") {
            if (v.is_array())
                for (const auto& e : v)
                    if (json_equal(e, inst)) return std::nullopt;
            return fail(ctx, py_repr(inst) + " is not one of " + py_repr(v), inst, ip, sp);
        } else if (k == "const") {
            if (!json_equal(v, inst)) return fail(ctx, py_repr(v) + " was expected", inst, ip, sp);
        } else if (k == "$ref" && in.ref) {
            return follow(*in.ref, inst, ip, sp, ann, ctx);
        } else if (k == "$dynamicRef" && in.dyn_ref) {
            const Json* target = in.dyn_ref;
            // The scope is searched from the outermost resource inwards, so a schema that extends
            // another can put its own definition in place of the inner one. The dialect's
            // meta-schema relies on this: its vocabulary parts refer to "#meta", which leads back
            // to the full schema from which the evaluation started.
            if (!in.dyn_anchor.empty()) {
                for (const std::string* resource : ctx.scope) {
                    auto it = dynamic_anchors.find(*resource + "#" + in.dyn_anchor);
                    if (it != dynamic_anchors.end()) {
                        target = it->second;
                        break;
                    }
                }
            }
            return follow(*target, inst, ip, sp, ann, ctx);
        } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
            return combinator(k, v, inst, ip, sp, ann, ctx);
        } else if (k == "not") {
            // The annotations of the inner schema are dropped: where "not" holds, that schema
            // failed.
            Annotations sub;
            if (valid(v, inst, sub, ctx))
                return fail(ctx, py_repr(inst) + " should not be valid under " + py_repr(v), inst,
                            ip, sp);
        } else if (k == "if") {
            // The condition never causes a violation; it just picks the branch. Its annotations
            // count only when it held, and a missing branch means success.
            Annotations sub;
            const bool cond = valid(v, inst, sub, ctx);
            const char* branch = cond ? "then" : "else";
            if (cond) ann.merge(sub);
            if (auto it = s.find(branch); it != s.end()) {
                // Replaces "if" at the end of the path, so a violation is reported at "then" or
                // "else", where the failing schema stands.
                sp.back() = branch;
                Annotations bsub;
                if (auto r = eval(*it, inst, ip, sp, bsub, ctx)) return r;
                ann.merge(bsub);
                sp.back() = "if";
            }
        } else if (k == "dependentSchemas") {
            // The sub-schemas apply to the object itself, not to the named member, so the instance
            // path does not grow and the annotations can be merged.
            if (!inst.is_object()) return std::nullopt;
            for (const auto& [name, sub] : v.items()) {
                if (!inst.contains(name)) continue;
                sp.push_back(name);
                Annotations a;
                if (auto r = eval(sub, inst, ip, sp, a, ctx)) return r;
                ann.merge(a);
                sp.erase(sp.size() - 1);
            }
        } else if (k == "format") {
            // Values that are not strings always pass, and so does any string while formats are
            // not asserted.
            if (inst.is_string() && v.is_string() &&
                (assert_formats || (in.vocab & kFormatAssertion)) &&
                !json_formats::is_valid(v.get<std::string>(), inst.get<std::string>()))
                return fail(ctx, py_repr(inst) + " is not a " + py_repr(v), inst, ip, sp);
        } else if (inst.is_number()) {
            return number_keyword(ctx, k, v, inst, ip, sp);
        } else if (inst.is_string()) {
            const auto& str = inst.get_ref<const std::string&>();
            // Limits are read as double, so one written as 2.0 works like 2.
            if (k == "minLength" && utf8_length(str) < v.get<double>())
                return fail(ctx, py_repr(inst) + " is too short", inst, ip, sp);
            if (k == "maxLength" && utf8_length(str) > v.get<double>())
                return fail(ctx, py_repr(inst) + " is too long", inst, ip, sp);
            if (k == "pattern" && v.is_string() && !regexes.at(v.get<std::string>()).search(str))
                return fail(ctx, py_repr(inst) + " does not match " + py_repr(v), inst, ip, sp);
        } else if (inst.is_array()) {
            return array_keyword(s, k, v, inst, ip, sp, ann, ctx);
        } else if (inst.is_object()) {
            return object_keyword(s, k, v, inst, ip, sp, ann, ctx);
        }
        return std::nullopt;
    }

    std::optional<Violation> combinator(const std::string& k, const Json& v, const Json& inst,
                                        Json& ip, Json& sp, Annotations& ann, Ctx& ctx) const {
        // Here the branches are evaluated aloud, so a violation carries the message and path from
        // inside the first branch that failed.
        if (k == "allOf") {
            for (std::size_t i = 0; i < v.size(); ++i) {
                sp.push_back(i);
                Annotations sub;
                if (auto r = eval(v[i], inst, ip, sp, sub, ctx)) return r;
                ann.merge(sub);
                sp.erase(sp.size() - 1);
            }
            return std::nullopt;
        }
        std::size_t matches = 0;
        Annotations found;
        // Does not stop at the first match. oneOf needs the count, and anyOf needs the annotations
        // of each valid branch: if one branch covers "a" and another "b", both names count as
        // evaluated.
        for (std::size_t i = 0; i < v.size(); ++i) {
            Annotations sub;
            if (valid(v[i], inst, sub, ctx)) {
                ++matches;
                found.merge(sub);  // every valid branch adds its annotations
            }
        }
        // The branches ran quietly, so the failure is reported for the keyword as a whole, with no
        // path into a branch.
        if (matches == 0)
            return fail(ctx, py_repr(inst) + " is not valid under any of the given schemas", inst,
                        ip, sp);
        if (k == "oneOf" && matches > 1)
            return fail(ctx, py_repr(inst) + " is valid under each of " + py_repr(v), inst, ip, sp);
        // Reached only when the combination held, so the annotations of a oneOf with two matches
        // are not passed on.
        ann.merge(found);
        return std::nullopt;
    }

    std::optional<Violation> number_keyword(const Ctx& ctx, const std::string& k, const Json& v,
                                            const Json& inst, const Json& ip,
                                            const Json& sp) const {
        if (!v.is_number()) return std::nullopt;
        const double x = inst.get<double>();
        // A function, so the texts are made only for a failure and not for each number that
        // passes.
        auto text = [&] { return std::make_pair(py_repr(inst), py_repr(v)); };
        if (k == "minimum" && x < v.get<double>())
            return fail(ctx, text().first + " is less than the minimum of " + text().second, inst,
                        ip, sp);
        if (k == "maximum" && x > v.get<double>())
            return fail(ctx, text().first + " is greater than the maximum of " + text().second,
                        inst, ip, sp);
        if (k == "exclusiveMinimum" && x <= v.get<double>())
            return fail(ctx,
                        text().first + " is less than or equal to the minimum of " + text().second,
                        inst, ip, sp);
        if (k == "exclusiveMaximum" && x >= v.get<double>())
            return fail(
                ctx, text().first + " is greater than or equal to the maximum of " + text().second,
                inst, ip, sp);
        if (k == "multipleOf") {
            const double m = v.get<double>();
            bool ok;
            if ((inst.is_number_integer() || inst.is_number_unsigned()) &&
                (v.is_number_integer() || v.is_number_unsigned()) && !inst.is_number_unsigned() &&
                !v.is_number_unsigned())
                ok = inst.get<long long>() % v.get<long long>() == 0;
            else {
                const double q = x / m;
                // A quotient beyond the doubles (1e308 / 0.5): the exact remainder decides.
                if (!std::isfinite(q))
                    ok = std::isfinite(x) && std::fmod(x, m) == 0;
                else
                    ok = std::fabs(q - std::round(q)) < 1e-9 * std::max(1.0, std::fabs(q));
            }
            if (!ok)
                return fail(ctx, text().first + " is not a multiple of " + text().second, inst, ip,
                            sp);
        }
        return std::nullopt;
    }

    // s is passed along because "items" and "contains" depend on the keywords beside them.
    std::optional<Violation> array_keyword(const Json& s, const std::string& k, const Json& v,
                                           const Json& inst, Json& ip, Json& sp, Annotations& ann,
                                           Ctx& ctx) const {
        if (k == "minItems" && inst.size() < v.get<double>())
            return fail(ctx, py_repr(inst) + " is too short", inst, ip, sp);
        if (k == "maxItems" && inst.size() > v.get<double>())
            return fail(ctx, py_repr(inst) + " is too long", inst, ip, sp);
        if (k == "uniqueItems" && v == true) {
            // Compares each pair once, 45 comparisons for ten items. As json_equal decides, [1,
            // 1.0] has duplicates and [1, true] has none.
            for (std::size_t i = 0; i < inst.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (json_equal(inst[i], inst[j]))
                        return fail(ctx, py_repr(inst) + " has non-unique elements", inst, ip, sp);
        }
        if (k == "prefixItems") {
            // Stops at the shorter of the two, so an array with fewer items than schemas is no
            // violation. Three schemas and two items mark two items as evaluated.
            for (std::size_t i = 0; i < v.size() && i < inst.size(); ++i) {
                sp.push_back(i);
                Annotations sub;
                if (auto r = child(v[i], inst[i], i, ip, sp, sub, ctx)) return r;
                sp.erase(sp.size() - 1);
            }
            ann.items = std::max(ann.items, std::min<std::size_t>(v.size(), inst.size()));
        }
        if (k == "items") {
            // prefixItems is read from the schema itself, so the order of the keywords does not
            // matter. With two prefix schemas and five items this checks indexes 2, 3 and 4; if
            // prefixItems is not in force, it starts at 0.
            std::size_t start = 0;
            if (auto it = s.find("prefixItems");
                it != s.end() && it->is_array() && (info_of(s).vocab & kApplicator))
                start = it->size();
            for (std::size_t i = start; i < inst.size(); ++i) {
                Annotations sub;
                if (auto r = child(v, inst[i], i, ip, sp, sub, ctx)) return r;
            }
            // Includes the items before start, since prefixItems covers those.
            ann.all_items = true;
        }
        if (k == "contains") {
            std::size_t matched = 0;
            // The matching indexes are remembered one by one because they need not be adjacent;
            // unevaluatedItems later skips exactly these.
            std::set<std::size_t> hits;
            for (std::size_t i = 0; i < inst.size(); ++i) {
                Annotations sub;
                if (valid(v, inst[i], sub, ctx)) {
                    ++matched;
                    hits.insert(i);
                }
            }
            // minContains and maxContains belong to the validation vocabulary. Without it they are
            // treated as absent, and "contains" asks for at least one match.
            const bool counts = info_of(s).vocab & kValidation;
            const auto min_it = counts ? s.find("minContains") : s.end();
            const auto max_it = counts ? s.find("maxContains") : s.end();
            const double min_c =
                min_it != s.end() && min_it->is_number() ? min_it->get<double>() : 1;
            // A minContains of 0 lets an array without a match pass, even an empty one; with 2 and
            // a single match this fails.
            if (matched < min_c) {
                if (min_it == s.end())
                    return fail(ctx,
                                py_repr(inst) + " does not contain items matching the given schema",
                                inst, ip, sp);
                return fail(ctx,
                            "Too few items match the given schema (expected at least " +
                                py_repr(*min_it) + " but only " + std::to_string(matched) +
                                " matched)",
                            inst, ip, sp);
            }
            if (max_it != s.end() && max_it->is_number() && matched > max_it->get<double>())
                return fail(ctx,
                            "Too many items match the given schema (expected at most " +
                                py_repr(*max_it) + ")",
                            inst, ip, sp);
            ann.item_set.insert(hits.begin(), hits.end());
        }
        return std::nullopt;
    }

    // Works only for patterns that index has compiled, since at() throws for any other.
    bool matches_pattern(const std::string& pattern, const std::string& name) const {
        return regexes.at(pattern).search(name);
    }

    std::optional<Violation> object_keyword(const Json& s, const std::string& k, const Json& v,
                                            const Json& inst, Json& ip, Json& sp, Annotations& ann,
                                            Ctx& ctx) const {
        if (k == "required") {
            if (!v.is_array()) return std::nullopt;
            for (const auto& name : v)
                if (name.is_string() && !inst.contains(name.get<std::string>()))
                    return fail(ctx, py_repr(name) + " is a required property", inst, ip, sp);
        } else if (k == "minProperties" && inst.size() < v.get<double>()) {
            return fail(ctx, py_repr(inst) + " does not have enough properties", inst, ip, sp);
        } else if (k == "maxProperties" && inst.size() > v.get<double>()) {
            return fail(ctx, py_repr(inst) + " has too many properties", inst, ip, sp);
        } else if (k == "properties") {
            for (const auto& [name, sub] : v.items()) {
                // A declared property that the instance lacks is no violation; that is the
                // business of "required".
                auto it = inst.find(name);
                if (it == inst.end()) continue;
                sp.push_back(name);
                Annotations a;
                if (auto r = child(sub, *it, name, ip, sp, a, ctx)) return r;
                sp.erase(sp.size() - 1);
                ann.properties.insert(name);
            }
        } else if (k == "patternProperties") {
            for (const auto& [pattern, sub] : v.items()) {
                // Each pattern is tried on each name, so a member must satisfy the schemas of all
                // the patterns it matches, in addition to one under "properties".
                for (const auto& [name, value] : inst.items()) {
                    if (!matches_pattern(pattern, name)) continue;
                    sp.push_back(pattern);
                    Annotations a;
                    if (auto r = child(sub, value, name, ip, sp, a, ctx)) return r;
                    sp.erase(sp.size() - 1);
                    ann.properties.insert(name);
                }
            }
        } else if (k == "additionalProperties") {
            // Only "properties" and "patternProperties" of this same schema object exempt a name.
            // Names declared inside an allOf branch still count as additional here;
            // unevaluatedProperties is the keyword that takes those into account.
            const Json* props = s.contains("properties") ? &s["properties"] : nullptr;
            const Json* patterns =
                s.contains("patternProperties") ? &s["patternProperties"] : nullptr;
            std::vector<std::string> extra;
            for (const auto& [name, value] : inst.items()) {
                if (props && props->is_object() && props->contains(name)) continue;
                bool matched = false;
                if (patterns && patterns->is_object())
                    for (const auto& [pattern, sub] : patterns->items())
                        matched = matched || matches_pattern(pattern, name);
                if (matched) continue;
                // As for unevaluated properties, the refused names are collected so that one
                // message lists them all.
                if (v.is_boolean() && !v.get<bool>()) {
                    extra.push_back(name);
                    continue;
                }
                Annotations a;
                if (auto r = child(v, value, name, ip, sp, a, ctx)) return r;
                ann.properties.insert(name);
            }
            if (!extra.empty()) return extra_props(ctx, "Additional", extra, inst, ip, sp);
        } else if (k == "propertyNames") {
            // The name itself is the instance here, wrapped as a JSON string. It has no place of
            // its own in the document, so the instance path stays at the object.
            for (const auto& [name, value] : inst.items()) {
                Annotations a;
                if (auto r = eval(v, Json(name), ip, sp, a, ctx)) return r;
            }
        } else if (k == "dependencies" && v.is_object()) {
            // The keyword of earlier drafts: a list of names is dependentRequired, a schema
            // dependentSchemas.
            for (const auto& [name, dep] : v.items()) {
                if (!inst.contains(name)) continue;
                if (dep.is_array()) {
                    for (const auto& d : dep)
                        if (d.is_string() && !inst.contains(d.get<std::string>()))
                            return fail(ctx,
                                        py_repr(d) + " is a dependency of " + py_repr(Json(name)),
                                        inst, ip, sp);
                } else if (dep.is_object() || dep.is_boolean()) {
                    sp.push_back(name);
                    Annotations a;
                    if (auto r = eval(dep, inst, ip, sp, a, ctx)) return r;
                    sp.erase(sp.size() - 1);
                }
            }
        } else if (k == "dependentRequired") {
            // Asks only for presence: if the object has the key on the left, it must have each
            // name in its list, whatever the values are.
            for (const auto& [name, deps] : v.items()) {
                if (!inst.contains(name)) continue;
                for (const auto& d : deps)
                    if (d.is_string() && !inst.contains(d.get<std::string>()))
                        return fail(ctx, py_repr(d) + " is a dependency of " + py_repr(Json(name)),
                                    inst, ip, sp);
            }
        }
        return std::nullopt;
    }

    // Paths, annotations and context are new for each call, so one validation leaves nothing
    // behind for the next. schema must be a node of documents.
    std::optional<Violation> check(const Json& schema, const Json& document) const {
        Json ip = Json::array(), sp = Json::array();
        Annotations ann;
        Ctx ctx;
        return eval(schema, document, ip, sp, ann, ctx);
    }
};

JsonSchemaValidator::JsonSchemaValidator(const std::filesystem::path& schema_file, Options options)
    : JsonSchemaValidator(Json::parse(read_text(schema_file)), std::move(options)) {}

// The meta-schema test runs before compiling because evaluation relies on the shapes it enforces,
// such as a number under minLength. Compiled receives a copy, and schema_ keeps the original.
JsonSchemaValidator::JsonSchemaValidator(Json schema, Options options)
    : schema_(std::move(schema)) {
    _validate_schema();
    try {
        validator_ = std::make_unique<Compiled>(schema_, std::move(options));
    } catch (const SchemaFault& f) {
        throw SyntaxError("Invalid JSON schema. Error: " + f.message + " in " + py_repr(f.path));
    }
}

// Defaulted here because destroying the owned Compiled takes its full definition, which this file
// provides.
JsonSchemaValidator::~JsonSchemaValidator() = default;
// Moving hands over the compiled schema and leaves the source without one, so validate must not be
// called on a moved-from object.
JsonSchemaValidator::JsonSchemaValidator(JsonSchemaValidator&& o) noexcept = default;
JsonSchemaValidator& JsonSchemaValidator::operator=(JsonSchemaValidator&& o) noexcept = default;

void JsonSchemaValidator::_validate_schema() const {
    // The meta-schemas only, built once: the dialect's schema test.
    static const Compiled meta(Json::object(), Options{});
    static const Json* dialect = meta.resources.at(kDialect);
    Json ip = Json::array(), sp = Json::array();
    Annotations ann;
    Compiled::Ctx ctx;
    // The schema under test plays the part of the instance, so instance_path is the place of the
    // mistake within the schema.
    if (auto v = meta.eval(*dialect, schema_, ip, sp, ann, ctx))
        throw SyntaxError("Invalid JSON schema. Error: " + v->message + " in " +
                          py_repr(v->instance_path));
}

void JsonSchemaValidator::validate(const std::filesystem::path& json_contents) const {
    validate(Json::parse(read_text(json_contents)));
}

void JsonSchemaValidator::validate(const Json& document) const {
    // Starts from validator_->root and not from schema_: the tables know nodes by address, and an
    // object in schema_ would not be found in them.
    if (auto v = validator_->check(*validator_->root, document))
        throw SyntaxError("Invalid JSON contents. Error: " + v->message + " in " +
                          py_repr(v->instance_path) + " (" + py_repr(v->instance) +
                          ") vs. schema at " + py_repr(v->schema_path));
}

}  // namespace corvane
