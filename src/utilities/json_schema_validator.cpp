#include "utilities/json_schema_validator.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "irs/base/exceptions.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

using Json = JsonSchemaValidator::Json;

namespace {

std::string py_repr(const Json& v) { return py::repr(py::PyValue::from_json(v)); }

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileNotFoundError(path.string() + ": No such file or directory");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw OSError(path.string() + ": cannot read the file");
    return ss.str();
}

// One violation: the facility's message and where it lies in the document and the schema.
struct Violation {
    std::string message;
    Json instance_path = Json::array();
    Json instance;
    Json schema_path = Json::array();
};

// Properties and items that a schema evaluated, for unevaluatedProperties/unevaluatedItems.
struct Annotations {
    std::set<std::string> properties;
    std::size_t items = 0;  // items [0, items) evaluated
    bool all_items = false;
    void merge(const Annotations& o) {
        properties.insert(o.properties.begin(), o.properties.end());
        items = std::max(items, o.items);
        all_items = all_items || o.all_items;
    }
};

const std::set<std::string>& type_names() {
    static const std::set<std::string> names{"array", "boolean", "integer", "null",
                                             "number", "object", "string"};
    return names;
}

bool is_type(const Json& v, const std::string& t) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "number") return v.is_number();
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
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !json_equal(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}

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

std::regex compile_pattern(const std::string& p) { return std::regex(p, std::regex::ECMAScript); }

bool pattern_ok(const std::string& p) {
    try {
        compile_pattern(p);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

std::string decode_pointer_token(std::string t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 2 < t.size()) {
            out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += t[i];
        }
    }
    std::string res;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '~' && i + 1 < out.size() && (out[i + 1] == '0' || out[i + 1] == '1')) {
            res += out[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            res += out[i];
        }
    }
    return res;
}

// ------------------------------------------------------------------ dialect check

class SchemaChecker {
public:
    std::optional<Violation> check(const Json& s, Json& path) const {
        if (!s.is_object() && !s.is_boolean())
            return fail(py_repr(s) + " is not of type 'object', 'boolean'", s, path);
        if (s.is_boolean()) return std::nullopt;
        for (const auto& [k, v] : s.items()) {
            path.push_back(k);
            auto r = keyword(k, v, path);
            if (r) return r;
            path.erase(path.size() - 1);
        }
        return std::nullopt;
    }

private:
    static std::optional<Violation> fail(std::string msg, const Json& v, const Json& path) {
        return Violation{std::move(msg), path, v, Json::array()};
    }

    std::optional<Violation> schema_map(const Json& v, Json& path, bool regex_keys) const {
        if (!v.is_object()) return fail(py_repr(v) + " is not of type 'object'", v, path);
        for (const auto& [name, sub] : v.items()) {
            if (regex_keys && !pattern_ok(name))
                return fail(py_repr(Json(name)) + " is not a 'regex'", Json(name), path);
            path.push_back(name);
            if (auto r = check(sub, path)) return r;
            path.erase(path.size() - 1);
        }
        return std::nullopt;
    }

    std::optional<Violation> schema_array(const Json& v, Json& path) const {
        if (!v.is_array()) return fail(py_repr(v) + " is not of type 'array'", v, path);
        if (v.empty()) return fail("[] is too short", v, path);
        for (std::size_t i = 0; i < v.size(); ++i) {
            path.push_back(i);
            if (auto r = check(v[i], path)) return r;
            path.erase(path.size() - 1);
        }
        return std::nullopt;
    }

    std::optional<Violation> string_array(const Json& v, Json& path) const {
        if (!v.is_array()) return fail(py_repr(v) + " is not of type 'array'", v, path);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!v[i].is_string()) {
                path.push_back(i);
                return fail(py_repr(v[i]) + " is not of type 'string'", v[i], path);
            }
            for (std::size_t j = 0; j < i; ++j)
                if (v[j] == v[i]) return fail(py_repr(v) + " has non-unique elements", v, path);
        }
        return std::nullopt;
    }

    std::optional<Violation> keyword(const std::string& k, const Json& v, Json& path) const {
        static const std::set<std::string> sub_schema{
            "items",    "contains", "not",  "additionalProperties", "propertyNames", "if",
            "then",     "else",     "unevaluatedItems", "unevaluatedProperties", "contentSchema"};
        static const std::set<std::string> schema_arrays{"prefixItems", "allOf", "anyOf", "oneOf"};
        static const std::set<std::string> counts{"minLength",  "maxLength",     "minItems",
                                                  "maxItems",   "minProperties", "maxProperties",
                                                  "minContains", "maxContains"};
        static const std::set<std::string> numbers{"minimum", "maximum", "exclusiveMinimum",
                                                   "exclusiveMaximum"};
        static const std::set<std::string> texts{
            "$ref",   "$dynamicRef", "$id",         "$anchor", "$dynamicAnchor",  "$schema",
            "$comment", "title",     "description", "format",  "contentMediaType", "contentEncoding"};
        static const std::set<std::string> flags{"uniqueItems", "readOnly", "writeOnly", "deprecated"};

        if (k == "type") {
            const bool ok_single = v.is_string() && type_names().count(v.get<std::string>());
            bool ok_list = v.is_array() && !v.empty();
            if (ok_list) {
                for (std::size_t i = 0; i < v.size() && ok_list; ++i) {
                    ok_list = v[i].is_string() && type_names().count(v[i].get<std::string>());
                    for (std::size_t j = 0; j < i && ok_list; ++j) ok_list = v[j] != v[i];
                }
            }
            if (!ok_single && !ok_list)
                return fail(py_repr(v) + " is not valid under any of the given schemas", v, path);
        } else if (k == "enum" || k == "examples") {
            if (!v.is_array()) return fail(py_repr(v) + " is not of type 'array'", v, path);
        } else if (k == "required") {
            return string_array(v, path);
        } else if (counts.count(k)) {
            if (!is_type(v, "integer")) return fail(py_repr(v) + " is not of type 'integer'", v, path);
            if (v.get<double>() < 0) return fail(py_repr(v) + " is less than the minimum of 0", v, path);
        } else if (numbers.count(k)) {
            if (!v.is_number()) return fail(py_repr(v) + " is not of type 'number'", v, path);
        } else if (k == "multipleOf") {
            if (!v.is_number()) return fail(py_repr(v) + " is not of type 'number'", v, path);
            if (v.get<double>() <= 0)
                return fail(py_repr(v) + " is less than or equal to the minimum of 0", v, path);
        } else if (k == "pattern") {
            if (!v.is_string()) return fail(py_repr(v) + " is not of type 'string'", v, path);
            if (!pattern_ok(v.get<std::string>())) return fail(py_repr(v) + " is not a 'regex'", v, path);
        } else if (flags.count(k)) {
            if (!v.is_boolean()) return fail(py_repr(v) + " is not of type 'boolean'", v, path);
        } else if (texts.count(k)) {
            if (!v.is_string()) return fail(py_repr(v) + " is not of type 'string'", v, path);
        } else if (k == "properties" || k == "$defs" || k == "definitions" || k == "dependentSchemas") {
            return schema_map(v, path, false);
        } else if (k == "patternProperties") {
            return schema_map(v, path, true);
        } else if (sub_schema.count(k)) {
            return check(v, path);
        } else if (schema_arrays.count(k)) {
            return schema_array(v, path);
        } else if (k == "dependentRequired") {
            if (!v.is_object()) return fail(py_repr(v) + " is not of type 'object'", v, path);
            for (const auto& [name, list] : v.items()) {
                path.push_back(name);
                if (auto r = string_array(list, path)) return r;
                path.erase(path.size() - 1);
            }
        }
        return std::nullopt;
    }
};

}  // namespace

// ------------------------------------------------------------------ validation

struct JsonSchemaValidator::Compiled {
    explicit Compiled(const Json& root) : root(root) { index(root, ""); }

    const Json& root;
    std::map<std::string, const Json*> anchors;  // "#name" and "$id" values
    mutable std::map<std::string, std::regex> regexes;

    void index(const Json& s, const std::string&) {
        if (s.is_object()) {
            if (auto it = s.find("$anchor"); it != s.end() && it->is_string())
                anchors["#" + it->get<std::string>()] = &s;
            if (auto it = s.find("$dynamicAnchor"); it != s.end() && it->is_string())
                anchors.emplace("#" + it->get<std::string>(), &s);
            if (auto it = s.find("$id"); it != s.end() && it->is_string()) anchors[it->get<std::string>()] = &s;
            for (const auto& [k, v] : s.items()) {
                if (k == "enum" || k == "const" || k == "examples" || k == "default") continue;
                index(v, k);
            }
        } else if (s.is_array()) {
            for (const auto& v : s) index(v, "");
        }
    }

    const std::regex& regex(const std::string& p) const {
        auto it = regexes.find(p);
        if (it == regexes.end()) it = regexes.emplace(p, compile_pattern(p)).first;
        return it->second;
    }

    const Json& resolve(const std::string& ref) const {
        std::string base = ref, fragment;
        if (auto pos = ref.find('#'); pos != std::string::npos) {
            base = ref.substr(0, pos);
            fragment = ref.substr(pos + 1);
        }
        const Json* doc = &root;
        if (!base.empty()) {
            auto it = anchors.find(base);
            if (it == anchors.end()) {
                // A relative reference to a sub-schema's $id: compare the last path segments.
                for (const auto& [id, s] : anchors) {
                    const auto a = id.substr(id.rfind('/') + 1), b = base.substr(base.rfind('/') + 1);
                    if (!id.empty() && id[0] != '#' && a == b) {
                        doc = s;
                        break;
                    }
                }
                if (doc == &root && base != "#") throw ValueError("Unresolvable JSON schema reference: " + ref);
            } else {
                doc = it->second;
            }
        }
        if (fragment.empty()) return *doc;
        if (fragment[0] != '/') {
            auto it = anchors.find("#" + fragment);
            if (it == anchors.end()) throw ValueError("Unresolvable JSON schema reference: " + ref);
            return *it->second;
        }
        const Json* cur = doc;
        std::size_t start = 1;
        while (start <= fragment.size()) {
            auto end = fragment.find('/', start);
            if (end == std::string::npos) end = fragment.size();
            const std::string token = decode_pointer_token(fragment.substr(start, end - start));
            if (cur->is_object() && cur->contains(token)) {
                cur = &(*cur)[token];
            } else if (cur->is_array() && !token.empty() &&
                       token.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoul(token) < cur->size()) {
                cur = &(*cur)[std::stoul(token)];
            } else {
                throw ValueError("Unresolvable JSON pointer: " + ref);
            }
            start = end + 1;
        }
        return *cur;
    }

    std::optional<Violation> fail(std::string msg, const Json& inst, const Json& ipath, const Json& spath) const {
        return Violation{std::move(msg), ipath, inst, spath};
    }

    // Checks `inst` against `s`; the first violation, or none. `ann` collects what was evaluated.
    std::optional<Violation> eval(const Json& s, const Json& inst, Json& ip, Json& sp, Annotations& ann,
                                  int depth) const {
        if (depth > 256) throw RuntimeError("JSON schema references nest too deeply");
        if (s.is_boolean()) {
            if (s.get<bool>()) return std::nullopt;
            return fail("False schema does not allow " + py_repr(inst), inst, ip, sp);
        }
        if (!s.is_object()) return std::nullopt;
        for (const auto& [k, v] : s.items()) {
            if (k == "unevaluatedProperties" || k == "unevaluatedItems" || k == "then" || k == "else")
                continue;  // after every other keyword / with "if"
            sp.push_back(k);
            auto r = keyword(s, k, v, inst, ip, sp, ann, depth);
            if (r) return r;
            sp.erase(sp.size() - 1);
        }
        for (const char* k : {"unevaluatedItems", "unevaluatedProperties"}) {
            auto it = s.find(k);
            if (it == s.end()) continue;
            sp.push_back(k);
            auto r = unevaluated(k, *it, inst, ip, sp, ann, depth);
            if (r) return r;
            sp.erase(sp.size() - 1);
        }
        return std::nullopt;
    }

    std::optional<Violation> child(const Json& s, const Json& inst, const Json& seg, Json& ip, Json& sp,
                                   Annotations& ann, int depth) const {
        ip.push_back(seg);
        auto r = eval(s, inst, ip, sp, ann, depth + 1);
        if (!r) ip.erase(ip.size() - 1);
        return r;
    }

    bool valid(const Json& s, const Json& inst, Annotations& ann, int depth) const {
        Json ip = Json::array(), sp = Json::array();
        return !eval(s, inst, ip, sp, ann, depth + 1);
    }

    std::optional<Violation> unevaluated(const std::string& k, const Json& v, const Json& inst, Json& ip,
                                         Json& sp, Annotations& ann, int depth) const {
        if (k == "unevaluatedProperties" && inst.is_object()) {
            std::vector<std::string> extra;
            for (const auto& [name, value] : inst.items()) {
                if (ann.properties.count(name)) continue;
                Annotations sub;
                if (v.is_boolean() && !v.get<bool>()) {
                    extra.push_back(name);
                    continue;
                }
                if (auto r = child(v, value, name, ip, sp, sub, depth)) return r;
                ann.properties.insert(name);
            }
            if (!extra.empty()) return extra_props("Unevaluated", extra, inst, ip, sp);
        }
        if (k == "unevaluatedItems" && inst.is_array() && !ann.all_items) {
            for (std::size_t i = ann.items; i < inst.size(); ++i) {
                Annotations sub;
                if (auto r = child(v, inst[i], i, ip, sp, sub, depth)) return r;
            }
            ann.all_items = true;
        }
        return std::nullopt;
    }

    std::optional<Violation> extra_props(const std::string& what, const std::vector<std::string>& names,
                                         const Json& inst, const Json& ip, const Json& sp) const {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + py_repr(Json(names[i]));
        return fail(what + " properties are not allowed (" + list +
                        (names.size() == 1 ? " was" : " were") + " unexpected)",
                    inst, ip, sp);
    }

    std::optional<Violation> keyword(const Json& s, const std::string& k, const Json& v, const Json& inst,
                                     Json& ip, Json& sp, Annotations& ann, int depth) const {
        if (k == "type") {
            bool ok = false;
            if (v.is_string()) ok = is_type(inst, v.get<std::string>());
            else for (const auto& t : v) ok = ok || is_type(inst, t.get<std::string>());
            if (!ok) return fail(py_repr(inst) + " is not of type " + type_list_text(v), inst, ip, sp);
        } else if (k == "enum") {
            for (const auto& e : v)
                if (json_equal(e, inst)) return std::nullopt;
            return fail(py_repr(inst) + " is not one of " + py_repr(v), inst, ip, sp);
        } else if (k == "const") {
            if (!json_equal(v, inst)) return fail(py_repr(v) + " was expected", inst, ip, sp);
        } else if (k == "$ref") {
            Annotations sub;
            auto r = eval(resolve(v.get<std::string>()), inst, ip, sp, sub, depth + 1);
            if (r) return r;
            ann.merge(sub);
        } else if (k == "$dynamicRef") {
            Annotations sub;
            auto r = eval(resolve(v.get<std::string>()), inst, ip, sp, sub, depth + 1);
            if (r) return r;
            ann.merge(sub);
        } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
            return combinator(k, v, inst, ip, sp, ann, depth);
        } else if (k == "not") {
            Annotations sub;
            if (valid(v, inst, sub, depth))
                return fail(py_repr(inst) + " should not be valid under " + py_repr(v), inst, ip, sp);
        } else if (k == "if") {
            Annotations sub;
            const bool cond = valid(v, inst, sub, depth);
            const char* branch = cond ? "then" : "else";
            if (cond) ann.merge(sub);
            if (auto it = s.find(branch); it != s.end()) {
                sp.back() = branch;
                Annotations bsub;
                if (auto r = eval(*it, inst, ip, sp, bsub, depth + 1)) return r;
                ann.merge(bsub);
                sp.back() = "if";
            }
        } else if (inst.is_number()) {
            return number_keyword(k, v, inst, ip, sp);
        } else if (inst.is_string()) {
            const auto& str = inst.get_ref<const std::string&>();
            if (k == "minLength" && utf8_length(str) < v.get<double>())
                return fail(py_repr(inst) + " is too short", inst, ip, sp);
            if (k == "maxLength" && utf8_length(str) > v.get<double>())
                return fail(py_repr(inst) + " is too long", inst, ip, sp);
            if (k == "pattern" && !std::regex_search(str, regex(v.get<std::string>())))
                return fail(py_repr(inst) + " does not match " + py_repr(v), inst, ip, sp);
        } else if (inst.is_array()) {
            return array_keyword(s, k, v, inst, ip, sp, ann, depth);
        } else if (inst.is_object()) {
            return object_keyword(s, k, v, inst, ip, sp, ann, depth);
        }
        return std::nullopt;
    }

    std::optional<Violation> combinator(const std::string& k, const Json& v, const Json& inst, Json& ip,
                                        Json& sp, Annotations& ann, int depth) const {
        if (k == "allOf") {
            for (std::size_t i = 0; i < v.size(); ++i) {
                sp.push_back(i);
                Annotations sub;
                if (auto r = eval(v[i], inst, ip, sp, sub, depth + 1)) return r;
                ann.merge(sub);
                sp.erase(sp.size() - 1);
            }
            return std::nullopt;
        }
        std::size_t matches = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            Annotations sub;
            if (valid(v[i], inst, sub, depth)) {
                ++matches;
                ann.merge(sub);
                if (k == "anyOf") continue;  // every valid branch adds its annotations
            }
        }
        if (matches == 0)
            return fail(py_repr(inst) + " is not valid under any of the given schemas", inst, ip, sp);
        if (k == "oneOf" && matches > 1)
            return fail(py_repr(inst) + " is valid under each of " + py_repr(v), inst, ip, sp);
        return std::nullopt;
    }

    std::optional<Violation> number_keyword(const std::string& k, const Json& v, const Json& inst,
                                            const Json& ip, const Json& sp) const {
        const double x = inst.get<double>();
        const std::string xs = py_repr(inst), vs = py_repr(v);
        if (k == "minimum" && x < v.get<double>()) return fail(xs + " is less than the minimum of " + vs, inst, ip, sp);
        if (k == "maximum" && x > v.get<double>()) return fail(xs + " is greater than the maximum of " + vs, inst, ip, sp);
        if (k == "exclusiveMinimum" && x <= v.get<double>())
            return fail(xs + " is less than or equal to the minimum of " + vs, inst, ip, sp);
        if (k == "exclusiveMaximum" && x >= v.get<double>())
            return fail(xs + " is greater than or equal to the maximum of " + vs, inst, ip, sp);
        if (k == "multipleOf") {
            const double m = v.get<double>();
            bool ok;
            if ((inst.is_number_integer() || inst.is_number_unsigned()) &&
                (v.is_number_integer() || v.is_number_unsigned()))
                ok = inst.get<long long>() % v.get<long long>() == 0;
            else {
                const double q = x / m;
                ok = std::isfinite(q) && std::fabs(q - std::round(q)) < 1e-9 * std::max(1.0, std::fabs(q));
            }
            if (!ok) return fail(xs + " is not a multiple of " + vs, inst, ip, sp);
        }
        return std::nullopt;
    }

    std::optional<Violation> array_keyword(const Json& s, const std::string& k, const Json& v, const Json& inst,
                                           Json& ip, Json& sp, Annotations& ann, int depth) const {
        if (k == "minItems" && inst.size() < v.get<double>()) return fail(py_repr(inst) + " is too short", inst, ip, sp);
        if (k == "maxItems" && inst.size() > v.get<double>()) return fail(py_repr(inst) + " is too long", inst, ip, sp);
        if (k == "uniqueItems" && v.get<bool>()) {
            for (std::size_t i = 0; i < inst.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (json_equal(inst[i], inst[j]))
                        return fail(py_repr(inst) + " has non-unique elements", inst, ip, sp);
        }
        if (k == "prefixItems") {
            for (std::size_t i = 0; i < v.size() && i < inst.size(); ++i) {
                sp.push_back(i);
                Annotations sub;
                if (auto r = child(v[i], inst[i], i, ip, sp, sub, depth)) return r;
                sp.erase(sp.size() - 1);
            }
            ann.items = std::max(ann.items, std::min<std::size_t>(v.size(), inst.size()));
        }
        if (k == "items") {
            std::size_t start = 0;
            if (auto it = s.find("prefixItems"); it != s.end() && it->is_array()) start = it->size();
            for (std::size_t i = start; i < inst.size(); ++i) {
                Annotations sub;
                if (auto r = child(v, inst[i], i, ip, sp, sub, depth)) return r;
            }
            ann.all_items = true;
        }
        if (k == "contains") {
            std::size_t matched = 0;
            for (std::size_t i = 0; i < inst.size(); ++i) {
                Annotations sub;
                if (valid(v, inst[i], sub, depth)) ++matched;
            }
            const auto min_it = s.find("minContains");
            const auto max_it = s.find("maxContains");
            const std::size_t min_c = min_it != s.end() ? min_it->get<std::size_t>() : 1;
            if (matched < min_c) {
                if (min_it == s.end())
                    return fail(py_repr(inst) + " does not contain items matching the given schema", inst, ip, sp);
                return fail("Too few items match the given schema (expected at least " +
                                std::to_string(min_c) + " but only " + std::to_string(matched) + " matched)",
                            inst, ip, sp);
            }
            if (max_it != s.end() && matched > max_it->get<std::size_t>())
                return fail("Too many items match the given schema (expected at most " +
                                std::to_string(max_it->get<std::size_t>()) + ")",
                            inst, ip, sp);
            if (matched == inst.size()) ann.all_items = true;
        }
        return std::nullopt;
    }

    std::optional<Violation> object_keyword(const Json& s, const std::string& k, const Json& v, const Json& inst,
                                            Json& ip, Json& sp, Annotations& ann, int depth) const {
        if (k == "required") {
            for (const auto& name : v)
                if (!inst.contains(name.get<std::string>()))
                    return fail(py_repr(name) + " is a required property", inst, ip, sp);
        } else if (k == "minProperties" && inst.size() < v.get<double>()) {
            return fail(py_repr(inst) + " does not have enough properties", inst, ip, sp);
        } else if (k == "maxProperties" && inst.size() > v.get<double>()) {
            return fail(py_repr(inst) + " has too many properties", inst, ip, sp);
        } else if (k == "properties") {
            for (const auto& [name, sub] : v.items()) {
                auto it = inst.find(name);
                if (it == inst.end()) continue;
                sp.push_back(name);
                Annotations a;
                if (auto r = child(sub, *it, name, ip, sp, a, depth)) return r;
                sp.erase(sp.size() - 1);
                ann.properties.insert(name);
            }
        } else if (k == "patternProperties") {
            for (const auto& [pattern, sub] : v.items()) {
                for (const auto& [name, value] : inst.items()) {
                    if (!std::regex_search(name, regex(pattern))) continue;
                    sp.push_back(pattern);
                    Annotations a;
                    if (auto r = child(sub, value, name, ip, sp, a, depth)) return r;
                    sp.erase(sp.size() - 1);
                    ann.properties.insert(name);
                }
            }
        } else if (k == "additionalProperties") {
            const Json* props = s.contains("properties") ? &s["properties"] : nullptr;
            const Json* patterns = s.contains("patternProperties") ? &s["patternProperties"] : nullptr;
            std::vector<std::string> extra;
            for (const auto& [name, value] : inst.items()) {
                if (props && props->contains(name)) continue;
                bool matched = false;
                if (patterns)
                    for (const auto& [pattern, sub] : patterns->items())
                        matched = matched || std::regex_search(name, regex(pattern));
                if (matched) continue;
                if (v.is_boolean() && !v.get<bool>()) {
                    extra.push_back(name);
                    continue;
                }
                Annotations a;
                if (auto r = child(v, value, name, ip, sp, a, depth)) return r;
                ann.properties.insert(name);
            }
            if (!extra.empty()) return extra_props("Additional", extra, inst, ip, sp);
        } else if (k == "propertyNames") {
            for (const auto& [name, value] : inst.items()) {
                Annotations a;
                if (auto r = eval(v, Json(name), ip, sp, a, depth + 1)) return r;
            }
        } else if (k == "dependentRequired") {
            for (const auto& [name, deps] : v.items()) {
                if (!inst.contains(name)) continue;
                for (const auto& d : deps)
                    if (!inst.contains(d.get<std::string>()))
                        return fail(py_repr(d) + " is a dependency of " + py_repr(Json(name)), inst, ip, sp);
            }
        } else if (k == "dependentSchemas") {
            for (const auto& [name, sub] : v.items()) {
                if (!inst.contains(name)) continue;
                sp.push_back(name);
                Annotations a;
                if (auto r = eval(sub, inst, ip, sp, a, depth + 1)) return r;
                ann.merge(a);
                sp.erase(sp.size() - 1);
            }
        }
        return std::nullopt;
    }
};

JsonSchemaValidator::JsonSchemaValidator(const std::filesystem::path& schema_file)
    : JsonSchemaValidator(Json::parse(read_text(schema_file))) {}

JsonSchemaValidator::JsonSchemaValidator(Json schema) : schema_(std::move(schema)) {
    _validate_schema();
    validator_ = std::make_unique<Compiled>(schema_);
}

JsonSchemaValidator::~JsonSchemaValidator() = default;
JsonSchemaValidator::JsonSchemaValidator(JsonSchemaValidator&& o) noexcept
    : schema_(std::move(o.schema_)), validator_(std::make_unique<Compiled>(schema_)) {}
JsonSchemaValidator& JsonSchemaValidator::operator=(JsonSchemaValidator&& o) noexcept {
    schema_ = std::move(o.schema_);
    validator_ = std::make_unique<Compiled>(schema_);
    return *this;
}

void JsonSchemaValidator::_validate_schema() const {
    Json path = Json::array();
    if (auto v = SchemaChecker().check(schema_, path))
        throw SyntaxError("Invalid JSON schema. Error: " + v->message + " in " + py_repr(v->instance_path));
}

void JsonSchemaValidator::validate(const std::filesystem::path& json_contents) const {
    validate(Json::parse(read_text(json_contents)));
}

void JsonSchemaValidator::validate(const Json& document) const {
    Json ip = Json::array(), sp = Json::array();
    Annotations ann;
    if (auto v = validator_->eval(schema_, document, ip, sp, ann, 0))
        throw SyntaxError("Invalid JSON contents. Error: " + v->message + " in " +
                          py_repr(v->instance_path) + " (" + py_repr(v->instance) + ") vs. schema at " +
                          py_repr(v->schema_path));
}

}  // namespace corvane
