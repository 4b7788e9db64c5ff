/*
 * Loads and writes records through a table that pairs JSON keywords with field names. A keyword is
 * found through index_, which holds its position in rows_, and the order of rows_ sets the order
 * of serialized output. KeyTable touches a record only through set_field and get_field, which
 * JsonRecord answers from fields_. Text forms and number layout are delegated to the py helpers.
 */
#include "utilities/c_info/key_table.hpp"


#include "core/exceptions.hpp"
#include "utilities/py_format.hpp"

namespace corvane::c_info {

namespace {

// Text form of a table item for the construction failure: numbers in decimal, texts as they are.
std::string item_text(const Json& item) {
    if (item.is_string()) return item.get<std::string>();
    return py_repr(item);
}

}  // namespace

KeyTable::KeyTable(const Json& pairs) {
    std::vector<std::pair<std::string, std::string>> checked;
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.size() != 2) throw AssertionError(item_text(pair) + " should be a string");
        if (!pair[0].is_string()) throw AssertionError(item_text(pair[0]) + " should be a string");
        if (!pair[1].is_string()) throw AssertionError(item_text(pair[1]) + " should be a string");
        checked.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    for (auto& [kw, field] : checked) insert(std::move(kw), std::move(field));
}

void KeyTable::insert(std::string kw, std::string field) {
    auto it = index_.find(kw);
    // Overwriting in place keeps one row per keyword, so the positions already stored in index_
    // stay valid.
    if (it != index_.end()) {
        rows_[it->second].second = std::move(field);
        return;
    }
    index_.emplace(kw, rows_.size());
    rows_.emplace_back(std::move(kw), std::move(field));
}

const std::string& KeyTable::get_field_name(std::string_view kw) const {
    auto it = index_.find(std::string(kw));
    if (it == index_.end()) throw KeyError(std::string(kw));
    // The reference points into rows_ and lives no longer than the table.
    return rows_[it->second].second;
}

std::optional<std::string> KeyTable::get_json_kw(std::string_view field) const {
    for (const auto& [kw, f] : rows_)
        if (f == field) return kw;
    return std::nullopt;
}

void KeyTable::parse_generic_dic(const Json& d, KeyedRecord& obj, bool fail_on_extra_keys) const {
    if (!d.is_object()) return;
    // Values arrive in the document's order, so when two keywords share a field, the one later in
    // d decides its value.
    for (const auto& [k, v] : d.items()) {
        auto it = index_.find(k);
        if (it == index_.end()) {
            if (fail_on_extra_keys)
                throw KeyError("Key " + k +
                               " is found in the original dict but not implemented (check schema "
                               "version vs. code)");
            continue;
        }
        obj.set_field(rows_[it->second].second, v);
    }
}

Json KeyTable::serialize_generic_object(const KeyedRecord& obj) const {
    Json out = Json::object();
    // A field reached by two keywords is written under both. A row whose field the record lacks
    // makes JsonRecord throw KeyError, so a table must fit the fields the record declares.
    for (const auto& [kw, field] : rows_) out[kw] = obj.get_field(field);
    return out;
}

void JsonRecord::set_field(std::string_view name, Json value) { field(name) = std::move(value); }

Json JsonRecord::get_field(std::string_view name) const { return field(name); }

Json& JsonRecord::field(std::string_view name) {
    auto it = fields_.find(std::string(name));
    // A look-up never creates a field; the names given at construction are the full set.
    if (it == fields_.end()) throw KeyError(std::string(name));
    return *it;
}

const Json& JsonRecord::field(std::string_view name) const {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) throw KeyError(std::string(name));
    return *it;
}

std::string JsonRecord::repr(std::string_view class_name) const {
    std::string out = std::string(class_name) + "(";
    for (const auto& [name, value] : fields_.items()) out += name + "=" + py_repr(value) + ", ";
    // Each field ends with a separator, which is right even for the last one because json_data
    // always follows.
    return out + "json_data=" + py_repr(*json_data) + ")";
}

std::string py_repr(const Json& value) { return py::repr(py::PyValue::from_json(value)); }

std::string format_size(long long size) {
    if (size >= 1024LL * 1024LL)
        return py::format_float(static_cast<double>(size) / (1024.0 * 1024.0), ">10,.3f") + " MB";
    if (size >= 1024LL) return py::format_float(static_cast<double>(size) / 1024.0, ">10,.3f") + " kB";
    // The second space before B makes this suffix as wide as " kB" and " MB", so sizes line up in
    // columns.
    return py::format_int(size, ">10") + "  B";
}

}  // namespace corvane::c_info
