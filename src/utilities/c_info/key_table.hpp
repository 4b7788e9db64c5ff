// The two-way key table of the deployment-info records, the generic reading and writing it
// drives, and the small routines shared by the records (size text, buffer-id resolution).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utilities/c_info/c_info_keys.hpp"

namespace corvane::c_info {

using Json = nlohmann::ordered_json;

// What a record offers its key table: its keyed fields, read and written by field name.
class KeyedRecord {
public:
    virtual ~KeyedRecord() = default;
    virtual void set_field(std::string_view field, Json value) = 0;
    virtual Json get_field(std::string_view field) const = 0;
};

// Insertion-ordered map from JSON keyword to field name. Keywords are unique, field names need
// not be; the reverse look-up scans the rows in order.
class KeyTable {
public:
    template <std::size_t N>
    explicit KeyTable(const std::array<KeyRow, N>& rows) {
        for (const auto& [kw, field] : rows) insert(std::string(kw), std::string(field));
    }
    // From generic JSON pairs [[keyword, field], ...]: every item must be text, checked
    // before anything is inserted (AssertionError "<item> should be a string").
    explicit KeyTable(const Json& pairs);

    const std::string& get_field_name(std::string_view kw) const;
    std::optional<std::string> get_json_kw(std::string_view field) const;
    void parse_generic_dic(const Json& d, KeyedRecord& obj, bool fail_on_extra_keys = false) const;
    Json serialize_generic_object(const KeyedRecord& obj) const;

    const std::vector<std::pair<std::string, std::string>>& rows() const { return rows_; }
    std::size_t size() const { return rows_.size(); }

private:
    void insert(std::string kw, std::string field);

    std::vector<std::pair<std::string, std::string>> rows_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The `json_data` of a record: the very JSON value the record was read from when it was read
// from a mutable document (writes through it land in that document), or a value of its own.
class JsonRef {
public:
    JsonRef() : owned_(std::make_shared<Json>(Json::object())), ptr_(owned_.get()) {}
    static JsonRef refer(Json& target) {
        JsonRef r;
        r.owned_.reset();
        r.ptr_ = &target;
        return r;
    }
    static JsonRef copy_of(const Json& value) {
        JsonRef r;
        *r.owned_ = value;
        return r;
    }
    Json& operator*() const { return *ptr_; }
    Json* operator->() const { return ptr_; }
    Json* get() const { return ptr_; }
    bool operator==(const JsonRef& other) const { return *ptr_ == *other.ptr_; }

private:
    std::shared_ptr<Json> owned_;
    Json* ptr_;
};

// A record whose keyed fields are plain JSON values, kept in declared order. Subclasses give
// the fields their names and the accessors the rest of the system uses.
class JsonRecord : public KeyedRecord {
public:
    void set_field(std::string_view field, Json value) override;
    Json get_field(std::string_view field) const override;
    Json& field(std::string_view name);
    const Json& field(std::string_view name) const;
    // Every field in declared order, for equality and text forms.
    const Json& fields() const { return fields_; }
    bool operator==(const JsonRecord& other) const {
        return fields_ == other.fields_ && json_data == other.json_data;
    }
    // "Name(field=value, ..., json_data=...)" with Python-style value texts.
    std::string repr(std::string_view class_name) const;

    JsonRef json_data;

protected:
    // `declared` lists every field with its default, in declared order.
    JsonRecord(const KeyTable& lut, Json declared) : lut_(&lut), fields_(std::move(declared)) {}
    void fill(Json& d) {
        json_data = JsonRef::refer(d);
        lut_->parse_generic_dic(d, *this);
    }
    void fill_copy(const Json& d) {
        json_data = JsonRef::copy_of(d);
        lut_->parse_generic_dic(d, *this);
    }
    const KeyTable& lut() const { return *lut_; }

private:
    const KeyTable* lut_;
    Json fields_;
};

// Python's text form of a JSON value (None, True, 'text', [1, 2], {'k': v}).
std::string py_repr(const Json& value);

// "{:>10,.3f} MB" from 1 MiB, "{:>10,.3f} kB" from 1 KiB, "{:>10}  B" below.
std::string format_size(long long size);

// The buffer records the ids name, in the order of the ids (the first buffer of an id wins).
// ValueError "Cannot find buffer with ID = N" for an id no buffer holds; nothing is returned.
template <typename BufferT>
std::vector<const BufferT*> resolve_buffer_links(const Json& list_to_resolve,
                                                 const std::vector<BufferT>& buffer_list);

// The first position of each buffer id, for resolving a whole graph's links (one search per id
// over every buffer is quadratic on long graphs). Built only when every id is an integer, the
// ids written here; otherwise, and for an id to find that is no integer, the search is kept,
// so an id matches exactly the buffers JSON equality matches.
class BufferIdIndex {
public:
    template <typename BufferT>
    explicit BufferIdIndex(const std::vector<BufferT>& buffer_list);
    // nullopt: not decided here (take the search); npos: no buffer holds the id.
    std::optional<std::size_t> position(const Json& id) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    static std::optional<long long> key_of(const Json& id);
    bool usable_ = false;
    std::unordered_map<long long, std::size_t> first_;
};

// As above, with the positions taken from `index` (built from `buffer_list`).
template <typename BufferT>
std::vector<const BufferT*> resolve_buffer_links(const Json& list_to_resolve,
                                                 const std::vector<BufferT>& buffer_list,
                                                 const BufferIdIndex& index);

}  // namespace corvane::c_info

#include "utilities/c_info/key_table_impl.hpp"
