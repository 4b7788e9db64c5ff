/*
 * Translates between JSON documents and keyed records through a table of keyword and field name
 * pairs. The rows keep insertion order for writing and reverse look-up, while index_ maps a
 * keyword to its row position, so insert has to update both together. Parsing goes from a document
 * key through the index to set_field on the record; serializing walks the rows and calls
 * get_field. JsonRecord answers both calls from its stored fields and refuses names it does not
 * hold. The other routines render JSON values in Python's style and byte counts with a unit.
 */
#include "utilities/c_info/kafotes.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane::c_info {

namespace {

// Text form of a table item for the construction failure: numbers in decimal, texts as they are.
std::string item_text(const Json& item) {
    if (item.is_string()) return item.get<std::string>();
    return py_repr(item);
}

// Inserts "," between groups of three digits of the integer part of a plain decimal text.
std::string group_thousands(const std::string& number) {
    // A leading minus is copied first and kept out of the digit count, so -123456 becomes -123,456
    // and not -,123,456.
    std::size_t start = (!number.empty() && number[0] == '-') ? 1 : 0;
    std::size_t end = number.find('.');
    if (end == std::string::npos) end = number.size();
    std::string out = number.substr(0, start);
    const std::string digits = number.substr(start, end - start);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The digits left, the current one included, decide the comma: 1234567 gets one where 6
        // and where 3 are left, giving 1,234,567. The test i > 0 stops a comma in front of a
        // six-digit number.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out + number.substr(end);
}

std::string py_string_repr(const std::string& s) {
    // Python picks single quotes unless the text holds a single quote and no double quote.
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control character test
    // below, so multi-byte UTF-8 text passes through unchanged.
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

}  // namespace

Kafotes::Kafotes(const Json& pairs) {
    // Pairs are collected here and inserted only once all have passed, so the failure names the
    // first bad item: [["a", 1]] gives "1 should be a string".
    std::vector<std::pair<std::string, std::string>> checked;
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.size() != 2) throw AssertionError(item_text(pair) + " should be a string");
        if (!pair[0].is_string()) throw AssertionError(item_text(pair[0]) + " should be a string");
        if (!pair[1].is_string()) throw AssertionError(item_text(pair[1]) + " should be a string");
        checked.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    for (auto& [kw, field] : checked) insert(std::move(kw), std::move(field));
}

void Kafotes::insert(std::string kw, std::string field) {
    auto it = index_.find(kw);
    // A repeated keyword takes the new field name but keeps its first position: a to x, b to y, a
    // to z leaves the rows (a, z), (b, y).
    if (it != index_.end()) {
        rows_[it->second].second = std::move(field);
        return;
    }
    // The row count is read before the append, which makes it the position of the new row. kw is
    // moved only afterwards because the index needs its text too.
    index_.emplace(kw, rows_.size());
    rows_.emplace_back(std::move(kw), std::move(field));
}

const std::string& Kafotes::get_field_name(std::string_view kw) const {
    auto it = index_.find(std::string(kw));
    if (it == index_.end()) throw KeyError(std::string(kw));
    return rows_[it->second].second;
}

std::optional<std::string> Kafotes::get_json_kw(std::string_view field) const {
    for (const auto& [kw, f] : rows_)
        if (f == field) return kw;
    return std::nullopt;
}

// Keys absent from d leave their fields as they were. With fail_on_extra_keys the error comes when
// the unknown key is reached, so fields set from earlier keys keep their new values.
void Kafotes::parse_generic_dic(const Json& d, KeyedRecord& obj, bool fail_on_extra_keys) const {
    if (!d.is_object()) return;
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

Json Kafotes::serialize_generic_object(const KeyedRecord& obj) const {
    Json out = Json::object();
    for (const auto& [kw, field] : rows_) out[kw] = obj.get_field(field);
    return out;
}

void JsonRecord::set_field(std::string_view name, Json value) { field(name) = std::move(value); }

Json JsonRecord::get_field(std::string_view name) const { return field(name); }

Json& JsonRecord::field(std::string_view name) {
    auto it = fields_.find(std::string(name));
    // Throwing instead of adding an entry keeps the set of fields fixed, for set_field as well,
    // which writes through this reference.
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
    return out + "json_data=" + py_repr(*json_data) + ")";
}

std::string py_repr(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::string: return py_string_repr(value.get<std::string>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.dump();
        case Json::value_t::number_float: {
            const double v = value.get<double>();
            std::string text = fmt::format("{}", v);
            // A whole number such as 2.0 is formatted as "2" and needs ".0" to read as a float.
            // The "n" in the set leaves "nan" and "inf" alone, the "e" leaves exponents alone.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return text;
        }
        case Json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + py_repr(value[i]);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                out += (first ? "" : ", ") + py_string_repr(k) + ": " + py_repr(v);
                first = false;
            }
            return out + "}";
        }
        default: return value.dump();
    }
}

std::string format_size(long long size) {
    auto fixed3 = [](double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", v);
        return group_thousands(buf);
    };
    if (size >= 1024LL * 1024LL)
        return fmt::format("{:>10} MB", fixed3(static_cast<double>(size) / (1024.0 * 1024.0)));
    // The unit is chosen from the whole byte count, before rounding: 1048575 is one byte short of
    // a MB and gives 1,023.999 kB.
    if (size >= 1024LL) return fmt::format("{:>10} kB", fixed3(static_cast<double>(size) / 1024.0));
    return fmt::format("{:>10}  B", size);
}

}  // namespace corvane::c_info
