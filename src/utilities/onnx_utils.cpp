/*
 * Makes the input shapes of a loaded ONNX model concrete and converts ONNX attributes into the
 * IR's terms. The user's shape text goes through a small recursive-descent parser. The resulting
 * values are matched with the graph inputs to get one shape per input, and those shapes are
 * written into the protobuf in place and checked. The order matters: names in use are collected
 * before a dimension is written, and missing initialisers become graph inputs only after the
 * shapes are settled. The padding, type and axis conversions at the end keep no state and do not
 * depend on the model.
 */
#include "utilities/onnx_utils.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <onnx/checker.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"

namespace corvane {

using py::PyValue;

namespace {

// An empty std::function throws when called, so the test lets callers pass no logger. Callers
// format the message before this point, so that cost is paid without a logger too.
void log(const OnnxLog& logger, const std::string& message) {
    if (logger) logger(message);
}

// ---------------------------------------------------------------- literal parser

class LiteralParser {
public:
    // Keeps a view and not a copy: the text must outlive the parser. The position is never rewound
    // to the start, so one parser reads one text.
    explicit LiteralParser(std::string_view text) : s_(text) {}

    PyValue parse() {
        skip();
        PyValue v = value();
        skip();
        // value() stops after one complete value, so "1 2" would otherwise be read as 1 and the
        // rest dropped.
        if (pos_ != s_.size()) fail("unexpected text after the value");
        return v;
    }

private:
    // Reports wherever pos_ stands at the call. Callers that want the error to name the start of a
    // token reset pos_ first, as number() does. The noreturn mark lets value() end in a call to
    // it.
    [[noreturn]] void fail(const std::string& why) const {
        throw ValueError(fmt::format("malformed literal {}: {} at position {}", py::quote(s_), why, pos_));
    }
    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Consumes leading whitespace even when the character does not match, so a failed call can
    // still move pos_, though never past a token.
    bool eat(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Matches a whole word at pos_ or consumes nothing. It does not skip whitespace; value() has
    // done that.
    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        const std::size_t end = pos_ + w.size();
        // A letter, digit or underscore right after the word makes it a longer identifier:
        // "Nonesuch" is not None followed by "such".
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        pos_ = end;
        return true;
    }
    // Items up to `close`; true when a comma followed the last item.
    bool items(char close, std::vector<PyValue>& out) {
        bool trailing = false;
        while (true) {
            // The closing bracket is tested before the comma rule, which allows both "()" and
            // "(1,)". A lone comma, as in "(,)", reaches value() and fails there.
            if (eat(close)) return trailing;
            if (!out.empty() && !trailing) fail("expected ',' or '" + std::string(1, close) + "'");
            out.push_back(value());
            trailing = eat(',');
        }
    }
    // The recursive core: containers call it for their items, so nesting can be of any kind. The
    // first character selects the branch, and each branch leaves pos_ just after the value it
    // read.
    PyValue value() {
        skip();
        if (pos_ >= s_.size()) fail("unexpected end of text");
        const char c = s_[pos_];
        if (c == '(') {
            ++pos_;
            std::vector<PyValue> v;
            const bool trailing = items(')', v);
            // As in Python, the comma makes the tuple: "(5)" gives the integer 5, "(5,)" a tuple
            // of one item, and "()" an empty tuple.
            if (v.size() == 1 && !trailing) return v[0];  // parenthesised value
            return PyValue(PyValue::Tuple{std::move(v)});
        }
        if (c == '[') {
            ++pos_;
            std::vector<PyValue> v;
            // The trailing-comma result is ignored because the brackets alone make a list: "[5]"
            // and "[5,]" are the same.
            items(']', v);
            return PyValue(PyValue::List{std::move(v)});
        }
        if (c == '{') {
            ++pos_;
            PyValue::Dict d;
            // Same comma rule as items(), written out here because each entry is a key, a colon
            // and a value.
            bool trailing = false;
            while (true) {
                if (eat('}')) break;
                if (!d.keys.empty() && !trailing) fail("expected ',' or '}'");
                PyValue k = value();
                if (!eat(':')) fail("expected ':'");
                PyValue v = value();
                // A repeated key keeps its first place and takes the last value.
                bool replaced = false;
                // Two keys count as the same when their repr texts are equal. The linear search
                // keeps keys and values as parallel vectors in insertion order.
                for (std::size_t i = 0; i < d.keys.size(); ++i)
                    if (py::repr(d.keys[i]) == py::repr(k)) {
                        d.values[i] = v;
                        replaced = true;
                    }
                if (!replaced) {
                    d.keys.push_back(std::move(k));
                    d.values.push_back(std::move(v));
                }
                trailing = eat(',');
            }
            return PyValue(std::move(d));
        }
        if (c == '\'' || c == '"') return string_value();
        if (word("None")) return PyValue();
        if (word("True")) return PyValue(true);
        if (word("False")) return PyValue(false);
        if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
        fail("not a literal");
    }
    PyValue string_value() {
        // The opening quote is remembered, so the other kind of quote is an ordinary character
        // inside the string.
        const char q = s_[pos_++];
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == q) break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated string");
            const char e = s_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case '\\': case '\'': case '"': out += e; break;
                // An unknown escape keeps its backslash, so \d stays two characters.
                default: out += '\\'; out += e;
            }
        }
        // Adjacent literals join, as in Python.
        skip();
        // The recursion reads the next literal and whatever adjoins it: 'a' 'b' 'c' becomes "abc".
        // The std::get cannot fail, since string_value() returns only strings.
        if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"'))
            return PyValue(out + std::get<std::string>(string_value().variant()));
        return PyValue(out);
    }
    // Scans loosely first, then lets strtod or strtoll decide whether the collected text is a
    // number. The sign is kept apart and applied at the end.
    PyValue number() {
        const std::size_t start = pos_;
        bool negative = false;
        // Takes a run of signs with spaces between them, each minus flipping the result: "--5" is
        // 5 and "- 5" is -5.
        while (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
            if (s_[pos_] == '-') negative = !negative;
            ++pos_;
            skip();
        }
        const std::size_t digits = pos_;
        bool is_float = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E') {
                is_float = true;
                ++pos_;
                // A sign belongs to the number only directly after the exponent letter. In "1e-3"
                // it is taken; in "1-2" the scan stops after the 1 and the rest is refused by the
                // caller.
                if ((c == 'e' || c == 'E') && pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
            } else {
                break;
            }
        }
        std::string text;
        // Underscores are digit separators to Python but unknown to strtod and strtoll, so they
        // are dropped first: "1_000" is converted as "1000".
        for (std::size_t i = digits; i < pos_; ++i)
            if (s_[i] != '_') text += s_[i];
        if (text.empty() || text == ".") {
            pos_ = start;
            fail("not a number");
        }
        if (is_float) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The scan accepts shapes such as "1.2.3" or "1e". strtod stops early on them, and the
            // unread remainder shows that the text was not one number.
            if (*end != '\0') {
                pos_ = start;
                fail("not a number");
            }
            return PyValue(negative ? -v : v);
        }
        // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
        // would look like a failure here.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (*end != '\0' || errno == ERANGE) {
            pos_ = start;
            fail("integer out of range");
        }
        return PyValue(static_cast<std::int64_t>(negative ? -v : v));
    }

    std::string_view s_;
    // Index of the next unread character; equal to s_.size() once everything is read.
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- value helpers

bool is_tuple(const PyValue& v) { return std::holds_alternative<PyValue::Tuple>(v.variant()); }
bool is_dict(const PyValue& v) { return std::holds_alternative<PyValue::Dict>(v.variant()); }
// int or bool: an integer for the dimension rules.
bool is_integer(const PyValue& v) { return v.is_int() || v.is_bool(); }
// Call only after is_integer(): for other types std::get throws std::bad_variant_access. True
// counts as 1 and False as 0.
std::int64_t as_integer(const PyValue& v) {
    if (v.is_bool()) return std::get<bool>(v.variant()) ? 1 : 0;
    return std::get<std::int64_t>(v.variant());
}

// Python's names for the types, used in error texts. The last branch takes whatever is left, so a
// new alternative in PyValue needs its own line or it is reported as "dict".
const char* type_name(const PyValue& v) {
    return std::visit(
        [](const auto& x) -> const char* {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PyValue::None>) return "NoneType";
            else if constexpr (std::is_same_v<T, bool>) return "bool";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
            else if constexpr (std::is_same_v<T, double>) return "float";
            else if constexpr (std::is_same_v<T, std::string>) return "str";
            else if constexpr (std::is_same_v<T, PyValue::List>) return "list";
            else if constexpr (std::is_same_v<T, PyValue::Tuple>) return "tuple";
            else return "dict";
        },
        v.variant());
}

// The items of a list or tuple; TypeError for anything else (Python's len()).
const std::vector<PyValue>& sequence_items(const PyValue& v) {
    // The reference points into `v`, so it is valid only as long as `v` lives and is unchanged.
    if (const auto* l = std::get_if<PyValue::List>(&v.variant())) return l->items;
    if (const auto* t = std::get_if<PyValue::Tuple>(&v.variant())) return t->items;
    throw TypeError(fmt::format("object of type '{}' has no len()", type_name(v)));
}

// Null when the key is absent. Keys that are not strings are passed over, and the pointer refers
// into `d` itself.
const PyValue* dict_get(const PyValue::Dict& d, const std::string& key) {
    for (std::size_t i = 0; i < d.keys.size(); ++i)
        if (d.keys[i].is_str() && std::get<std::string>(d.keys[i].variant()) == key) return &d.values[i];
    return nullptr;
}

// Renders an axis in protobuf text style for logs and errors: dim_param: "batch", dim_value: 3, or
// nothing when neither is set.
std::string dim_text(const onnx::TensorShapeProto_Dimension& d) {
    if (d.has_dim_param()) {
        std::string out = "dim_param: \"";
        for (char c : d.dim_param()) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    if (d.has_dim_value()) return fmt::format("dim_value: {}", d.dim_value());
    return "";
}

std::string dims_text(const google::protobuf::RepeatedPtrField<onnx::TensorShapeProto_Dimension>& dims) {
    std::string out = "[";
    for (int i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += dim_text(dims.Get(i));
    }
    return out + "]";
}

// Writable access, null when the tensor has no shape. The test must come first because each
// mutable_ call creates its missing submessage, which would turn an unknown shape into a scalar
// one.
google::protobuf::RepeatedPtrField<onnx::TensorShapeProto_Dimension>* dims_of(onnx::ValueInfoProto& vi) {
    if (!vi.has_type() || !vi.type().has_tensor_type() || !vi.type().tensor_type().has_shape()) return nullptr;
    return vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
}
// Read-only access. Protobuf reads an absent submessage as its default, so a tensor without a type
// or shape gives an empty list here, not null.
const google::protobuf::RepeatedPtrField<onnx::TensorShapeProto_Dimension>& dims_of(const onnx::ValueInfoProto& vi) {
    return vi.type().tensor_type().shape().dim();
}

// ---------------------------------------------------------------- dimension update

void init_dim_param_set(std::set<std::string>& dim_param_set,
                        const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& value_infos) {
    for (const auto& vi : value_infos)
        for (const auto& d : dims_of(vi))
            if (!d.dim_param().empty()) dim_param_set.insert(d.dim_param());
}

// `dim_param_set`: the names in the model at the start; `written`: the names given as text in
// this call. A generated name must differ from both; the same tensor axis may get its own
// generated name again (a tensor that is both a graph input and a graph output).
void update_dim(onnx::ValueInfoProto& tensor, const PyValue& dim, std::size_t j, const std::string& name,
                const std::set<std::string>& dim_param_set, std::set<std::string>& written) {
    auto* dims = dims_of(tensor);
    // The mutable list is null for a tensor without a shape, so any value given for such a tensor
    // ends here as well.
    if (!dims || j >= static_cast<std::size_t>(dims->size()))
        throw IndexError(fmt::format("axis {} of {} does not exist", j, name));
    auto* d = dims->Mutable(static_cast<int>(j));
    if (is_integer(dim)) {
        const std::int64_t v = as_integer(dim);
        // Zero counts as a real size. Only negative numbers ask for a generated name.
        if (v >= 0) {
            // A symbolic axis has no dim_value and takes any size. A fixed one accepts only its
            // own size again, so writing back an unchanged shape passes.
            if (d->has_dim_value() && d->dim_value() != v)
                throw ValueError(fmt::format(
                    "Unable to set dimension value to {} for axis {} of {}.Contradicts existing dimension value {}.", v,
                    j, name, d->dim_value()));
            // Name and size share one protobuf oneof: setting the size drops the symbolic name,
            // and setting the name drops the size.
            d->set_dim_value(v);
        } else {
            // For tensor "x", axis 0 and value -1 the name is "x_0". It is not added to `written`,
            // which is what lets the same axis of the same tensor get it a second time.
            const std::string generated = name + "_" + std::to_string(j);
            if (dim_param_set.count(generated) || written.count(generated))
                throw ValueError(fmt::format(
                    "Unable to generate unique dim_param for axis {} of {}.Please manually provide a dim_param value.", j,
                    name));
            d->set_dim_param(generated);
        }
    } else if (dim.is_str()) {
        // Text replaces what the axis holds, a fixed size included; no contradiction is looked for
        // here.
        d->set_dim_param(std::get<std::string>(dim.variant()));
        written.insert(d->dim_param());
    } else {
        throw ValueError(fmt::format("Only int or str is accepted as dimension value, incorrect type: <class '{}'>",
                                     type_name(dim)));
    }
}

// The update with the in-memory check at its end.
onnx::ModelProto& checked_update(onnx::ModelProto& model, const OnnxDims& in, const OnnxDims& out) {
    // The check runs on the updated model, so a ValueError from it leaves the new dimensions in
    // `model`.
    custom_update_inputs_outputs_dims(model, in, out);
    try {
        onnx::checker::check_model(model);
    } catch (const onnx::checker::ValidationError& e) {
        throw ValueError(std::string("ONNX model check failed after the dimension update: ") + e.what());
    }
    return model;
}

std::string make_temp_dir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "corvane_fix_XXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a writable, NUL-terminated buffer,
    // hence the vector with its added zero. The folder exists on return and the caller has to
    // remove it.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw OSError(fmt::format("Cannot create a temporary folder in {}", parent.string()));
    return std::string(buf.data());
}

}  // namespace

py::PyValue parse_py_literal(std::string_view text) { return LiteralParser(text).parse(); }

onnx::ModelProto& custom_update_inputs_outputs_dims(onnx::ModelProto& model, const OnnxDims& input_dims,
                                                    const OnnxDims& output_dims) {
    // Filled from inputs, outputs and intermediate values before the first write, so a generated
    // name is compared with the names the model had on entry, even those this call overwrites.
    std::set<std::string> dim_param_set;
    std::set<std::string> written;
    auto* graph = model.mutable_graph();
    init_dim_param_set(dim_param_set, graph->input());
    init_dim_param_set(dim_param_set, graph->output());
    init_dim_param_set(dim_param_set, graph->value_info());
    auto apply = [&](google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* list, const OnnxDims& dims) {
        for (auto& vi : *list) {
            const std::string name = vi.name();
            // The lookup is by tensor name, so a listed tensor needs an entry even when nothing
            // changes for it. Fewer values than axes leave the remaining axes as they are.
            const auto& values = dims.at(name);
            for (std::size_t j = 0; j < values.size(); ++j) update_dim(vi, values[j], j, name, dim_param_set, written);
        }
    };
    // Inputs come first and share both name sets with the outputs. Writes go axis by axis, so an
    // exception leaves the earlier ones in place.
    apply(graph->mutable_input(), input_dims);
    apply(graph->mutable_output(), output_dims);
    return model;
}

// Works in two stages: the user's text becomes one requirement per input (None where nothing was
// given), then each requirement is merged with the current axes. For axes (batch, 3, 224) and the
// text {'batch': 8} the input has no entry of its own, and the merge gives [8, 3, 224].
std::optional<std::vector<std::vector<PyValue>>> _compute_new_tensor_shapes(
    const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& tensor_list,
    const std::optional<std::string>& new_required_shapes, const OnnxLog& logger) {
    // Set only by a symbolic axis. It decides at the end whether the computed shapes are returned
    // or dropped.
    bool to_be_modified = false;
    std::vector<std::vector<PyValue>> new_shapes;
    std::vector<PyValue> requirements;
    PyValue::Dict dict_required_shapes;
    if (!new_required_shapes) {
        requirements.assign(static_cast<std::size_t>(tensor_list.size()), PyValue());
    } else {
        const PyValue parsed = parse_py_literal(*new_required_shapes);
        if (is_dict(parsed)) {
            // Kept beyond this branch because the merge below looks up symbolic axis names in the
            // same dict as the input names.
            dict_required_shapes = std::get<PyValue::Dict>(parsed.variant());
            for (const auto& t : tensor_list) {
                const PyValue* shape = dict_get(dict_required_shapes, t.name());
                if (!shape) {
                    // No entry for this input: None lets the merge fall back to the dimension
                    // names or to 1.
                    requirements.emplace_back();
                    continue;
                }
                if (!is_tuple(*shape)) throw ValueError(fmt::format("Unexpected value for {}: {}", t.name(), py::str(*shape)));
                requirements.push_back(*shape);
            }
        } else {
            // Position decides here: the text [(1, 3)] gives the first input the shape (1, 3). The
            // text (1, 3) gives the first input the integer 1, which sequence_items() below
            // refuses with a TypeError.
            requirements = sequence_items(parsed);
        }
    }
    // A shorter list limits how many inputs are considered, and surplus requirements are ignored.
    const std::size_t pairs = std::min(static_cast<std::size_t>(tensor_list.size()), requirements.size());
    for (std::size_t input_index = 0; input_index < pairs; ++input_index) {
        const auto& tensor = tensor_list.Get(static_cast<int>(input_index));
        const PyValue& required = requirements[input_index];
        log(logger, fmt::format("-->Considering input {} {} - Required shape is {}", input_index, tensor.name(),
                                py::str(required)));
        const auto& current_values = dims_of(tensor);
        // Without a requirement, one None per axis is built, so both cases run through the same
        // merge loop.
        std::vector<PyValue> new_values = required.is_none()
                                              ? std::vector<PyValue>(static_cast<std::size_t>(current_values.size()))
                                              : sequence_items(required);
        if (static_cast<std::size_t>(current_values.size()) != new_values.size())
            throw ValueError(fmt::format("Mismatch in the number of dimensions of the shape for input {}: {} vs. {}",
                                         input_index, dims_text(current_values),
                                         py::str(PyValue(PyValue::List{new_values}))));
        std::vector<PyValue> new_shape;
        for (std::size_t dimension_index = 0; dimension_index < new_values.size(); ++dimension_index) {
            const auto& cur = current_values.Get(static_cast<int>(dimension_index));
            const PyValue& nv = new_values[dimension_index];
            log(logger, fmt::format("---Position {}: {} vs. {}", dimension_index, dim_text(cur), py::str(nv)));
            // Symbolic axis: an explicit value wins, then a size given under the axis name, then
            // 1.
            if (!cur.dim_param().empty()) {
                to_be_modified = true;
                if (nv.is_none()) {
                    if (const PyValue* value = dict_get(dict_required_shapes, cur.dim_param())) {
                        if (!is_integer(*value))
                            throw ValueError(
                                fmt::format("{} is not of type int but {}", cur.dim_param(), py::str(*value)));
                        new_shape.emplace_back(as_integer(*value));
                    } else {
                        new_shape.emplace_back(1);
                    }
                } else {
                    // Taken as it is, without a type check: update_dim() later refuses what is
                    // neither an integer nor text, and turns a negative number into a generated
                    // name.
                    new_shape.push_back(nv);
                }
            } else if (nv.is_none()) {
                // Protobuf returns 0 for an unset size, so an axis with neither name nor size
                // becomes 1, as does a stored 0.
                new_shape.emplace_back(cur.dim_value() != 0 ? cur.dim_value() : 1);
            } else {
                // A fixed axis can only be confirmed, not changed. Numbers compare by value, so
                // 3.0 matches 3, while text or a container never matches.
                const bool equal = is_integer(nv) ? as_integer(nv) == cur.dim_value()
                                   : nv.is_float()
                                       ? std::get<double>(nv.variant()) == static_cast<double>(cur.dim_value())
                                       : false;
                if (!equal)
                    throw ValueError(fmt::format("Mismatch in position {} of input {}: {} vs. {}", dimension_index,
                                                 input_index, cur.dim_value(), py::str(nv)));
                new_shape.emplace_back(cur.dim_value());
            }
        }
        log(logger, "<--New shape is " + py::str(PyValue(PyValue::List{new_shape})));
        new_shapes.push_back(std::move(new_shape));
    }
    // The comparisons above have already run, so a wrong size for a fixed axis raises even when no
    // axis is symbolic.
    if (!to_be_modified) return std::nullopt;
    return new_shapes;
}

onnx::ValueInfoProto make_tensor_value_info(const std::string& name, std::int32_t elem_type,
                                            const std::vector<std::int64_t>& shape) {
    onnx::ValueInfoProto vi;
    vi.set_name(name);
    auto* tt = vi.mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elem_type);
    // Creating the shape before the loop matters for an empty list: the tensor then has a shape
    // with no axes, a scalar, and not an unknown shape.
    auto* sh = tt->mutable_shape();
    for (std::int64_t d : shape) sh->add_dim()->set_dim_value(d);
    return vi;
}

void save_model_with_external_data(const onnx::ModelProto& model, const std::string& path) {
    // A full copy, because the loop strips the tensors; expect roughly the model's size again in
    // memory.
    onnx::ModelProto copy = model;
    const std::filesystem::path model_path(path);
    // Only the bare file name is stored in the tensors: ONNX resolves an external location
    // relative to the folder of the model file, so the two files must stay together.
    const std::string data_name = model_path.filename().string() + ".data";
    const std::filesystem::path data_path = model_path.parent_path() / data_name;
    std::ofstream data(data_path, std::ios::binary | std::ios::trunc);
    if (!data) throw OSError(fmt::format("Cannot write {}", data_path.string()));
    std::int64_t offset = 0;
    for (auto& t : *copy.mutable_graph()->mutable_initializer()) {
        // Tensors that hold their values in typed fields, or already point to external data, stay
        // as they are in the copy.
        if (!t.has_raw_data()) continue;
        const std::string& raw = t.raw_data();
        data.write(raw.data(), static_cast<std::streamsize>(raw.size()));
        auto add = [&](const std::string& k, const std::string& v) {
            auto* e = t.add_external_data();
            e->set_key(k);
            e->set_value(v);
        };
        add("location", data_name);
        // Tensors lie back to back: raw sizes of 16 and 8 bytes give offsets 0 and 16, and the
        // next tensor would start at 24.
        add("offset", std::to_string(offset));
        add("length", std::to_string(raw.size()));
        offset += static_cast<std::int64_t>(raw.size());
        // Must follow the write and the length entry, since `raw` refers to the very string
        // cleared here.
        t.clear_raw_data();
        t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
    }
    data.close();
    // Closing flushes the buffer, so a write that fails only at that point, on a full disk for
    // example, is still seen.
    if (!data) throw OSError(fmt::format("Cannot write {}", data_path.string()));
    std::ofstream out(model_path, std::ios::binary | std::ios::trunc);
    if (!out || !copy.SerializeToOstream(&out)) throw OSError(fmt::format("Cannot write {}", path));
}

// Two independent steps: symbolic input axes get sizes and the result is checked, then
// initialisers are added as inputs. The second step runs even when the first finds nothing to
// change.
onnx::ModelProto& fix_model(onnx::ModelProto& net, Context* context, const OnnxLog& logger) {
    std::optional<std::string> input_shapes;
    if (context) {
        // A missing context or a null option leaves the text unset, and then each symbolic input
        // axis becomes 1.
        const OptionValue v = context->get_option("generate.input_shapes", OptionValue());
        if (v.is_string()) input_shapes = v.get<std::string>();
        else if (!v.is_null()) throw TypeError("Option generate.input_shapes must be a text");
    }
    const auto new_input_shapes = _compute_new_tensor_shapes(net.graph().input(), input_shapes, logger);
    if (new_input_shapes) {
        OnnxDims named_input_shapes;
        const std::size_t n = std::min(new_input_shapes->size(), static_cast<std::size_t>(net.graph().input_size()));
        for (std::size_t i = 0; i < n; ++i)
            named_input_shapes.insert_or_assign(net.graph().input(static_cast<int>(i)).name(), (*new_input_shapes)[i]);
        // The update looks up every graph output by name, so the outputs need entries too. A
        // symbolic output axis passes its own name as text: it stays "batch" even when an input
        // axis of that name was given the size 8.
        OnnxDims named_output_shapes;
        for (const auto& o : net.graph().output()) {
            std::vector<PyValue> dims;
            for (const auto& d : dims_of(o))
                dims.push_back(!d.dim_param().empty() ? PyValue(d.dim_param()) : PyValue(d.dim_value()));
            named_output_shapes.insert_or_assign(o.name(), std::move(dims));
        }
        if (!context || context->developer_mode) {
            std::string first_error;
            // Checking before the update tells a model the checker cannot take as it stands from
            // one that the new dimensions break.
            try {
                onnx::checker::check_model(net);
            } catch (const std::exception& e) {
                first_error = e.what();
                // An empty text means success below, so a failure without a message needs a
                // substitute.
                if (first_error.empty()) first_error = "model check failed";
            }
            if (first_error.empty()) {
                checked_update(net, named_input_shapes, named_output_shapes);
            } else {
                // The in-memory check cannot take this model (above 2 GB, say): write the sizes
                // unchecked and check the model as a file with external tensor data.
                custom_update_inputs_outputs_dims(net, named_input_shapes, named_output_shapes);
                // The serialised model can be large, so a workspace folder set in the options is
                // preferred over the system's temporary folder.
                std::filesystem::path parent = std::filesystem::temp_directory_path();
                if (context && context->has_option("general.workspace_dir")) {
                    const auto& ws = context->get_option("general.workspace_dir");
                    if (ws.is_string() && !ws.get<std::string>().empty()) parent = ws.get<std::string>();
                }
                const std::string dir = make_temp_dir(parent);
                std::string second_error;
                try {
                    const std::string path = (std::filesystem::path(dir) / "model.onnx").string();
                    save_model_with_external_data(net, path);
                    // The overload taking a path reads the model from disk, so the tensor bytes
                    // stay out of the protobuf message being checked.
                    onnx::checker::check_model(path);
                } catch (const std::exception& e) {
                    second_error = e.what();
                }
                std::error_code ec;
                // Reached on success and failure alike, because the exceptions are caught above
                // and the error is thrown afterwards. The error_code form does not throw for file
                // system errors, so a failed removal does not hide the check's result.
                std::filesystem::remove_all(dir, ec);
                if (!second_error.empty())
                    throw ValueError(fmt::format(
                        "ONNX model check failed: {}; the check of the model saved with external data failed too: {}",
                        first_error, second_error));
            }
        } else {
            checked_update(net, named_input_shapes, named_output_shapes);
        }
    }
    std::set<std::string> graph_inputs;
    for (const auto& i : net.graph().input()) graph_inputs.insert(i.name());
    std::vector<onnx::ValueInfoProto> missing;
    for (const auto& init : net.graph().initializer()) {
        // An initialiser already listed keeps its input record; a second one under the same name
        // would make the input names ambiguous.
        if (graph_inputs.count(init.name())) continue;
        missing.push_back(make_tensor_value_info(init.name(), init.data_type(),
                                                 std::vector<std::int64_t>(init.dims().begin(), init.dims().end())));
    }
    // Appended behind the existing inputs, whose positions therefore do not change.
    for (auto& vi : missing) *net.mutable_graph()->add_input() = std::move(vi);
    return net;
}

onnx::ModelProto& fix_model(onnx::ModelProto& net, Context* context, Logger* logger) {
    OnnxLog sink;
    // A null logger leaves the sink empty, which log() skips. The lambda holds only the pointer,
    // and the sink lives no longer than this call.
    if (logger) sink = [logger](const std::string& m) { ir_debug(logger, m); };
    return fix_model(net, context, sink);
}

// ---------------------------------------------------------------- small conversions

Value get_onnx_param(const ValueMap& onnx_attr, const std::string& name, const Value& default_value) {
    if (onnx_attr.contains(name)) return onnx_attr.at(name);
    return default_value;
}

// The branches bring each strategy to one list, begins first and then ends, which is split into H
// and W at the bottom. For SAME_UPPER with filter 3, stride 2, dilation 1 and input 224: the
// output is 112, the total 111 * 2 + 3 - 224 = 1, so begin is 0 and end is 1. SAME_LOWER swaps the
// two.
PaddingMap get_onnx_padding(const std::vector<std::int64_t>& pad_values, const std::string& pad_strategy,
                            const std::vector<std::int64_t>& filter_size, const std::vector<std::int64_t>& strides,
                            const std::vector<std::int64_t>& dilation,
                            const std::optional<std::vector<std::int64_t>>& input_size) {
    std::vector<std::int64_t> pads;
    if (pad_strategy == "NOTSET") {
        pads = pad_values;
    } else if (pad_strategy == "VALID") {
        pads = {0, 0, 0, 0};
    } else if (pad_strategy == "SAME_UPPER" || pad_strategy == "SAME_LOWER") {
        const bool upper = pad_strategy == "SAME_UPPER";
        std::vector<std::int64_t> side;
        // Extent of the dilated filter: size 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5
        // elements.
        for (std::size_t i = 0; i < std::min(filter_size.size(), dilation.size()); ++i)
            side.push_back((filter_size[i] - 1) * dilation[i] + 1);
        const std::size_t n = std::min(side.size(), strides.size());
        std::vector<std::int64_t> begin(n), end(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t s = strides[i];
            // The stride is a divisor below, so zero must be refused before that.
            if (s <= 0) throw ValueError(fmt::format("Stride {} on spatial axis {} is not positive", s, i));
            std::int64_t total;
            if (input_size && i < input_size->size()) {
                const std::int64_t in = (*input_size)[i];
                // Integer form of the rounded-up quotient: input 7 with stride 2 gives (7 + 1) / 2
                // = 4.
                const std::int64_t out = (in + s - 1) / s;
                // The difference is negative when the stride exceeds the filter extent and the
                // input has elements to spare, hence the lower bound of 0.
                total = std::max<std::int64_t>(0, (out - 1) * s + side[i] - in);
            } else {
                // A real total is never negative, so -1 can mark an axis without a given size.
                total = -1;  // size unknown
            }
            // Division rounds down, so `rest` takes the odd element. With an unknown size, extent
            // 5 and stride 2 give half = 3 / 2 = 1 and rest = 5 - 1 - 1 = 3; extent 3 and stride 1
            // give 1 and 1.
            const std::int64_t half = (total >= 0 ? total : std::max<std::int64_t>(0, side[i] - s)) / 2;
            const std::int64_t rest = total >= 0 ? total - half : side[i] - 1 - half;
            (upper ? begin[i] : end[i]) = half;
            (upper ? end[i] : begin[i]) = rest;
        }
        pads = begin;
        pads.insert(pads.end(), end.begin(), end.end());
    } else {
        throw NotImplementedError(" pad type not handled: " + pad_strategy);
    }
    // One spatial axis is treated as H, with no padding on W: {1, 2} becomes {1, 0, 2, 0}. The
    // SAME strategies arrive here too when only one axis was computed.
    if (pads.size() == 2) pads = {pads[0], 0, pads[1], 0};
    if (pads.size() < 4)
        throw IndexError(fmt::format("pad list of {} values: 2 or 4 are needed", pads.size()));
    return {{AIShapeMap::H, {pads[0], pads[2]}}, {AIShapeMap::W, {pads[1], pads[3]}}};
}

namespace {
// One table serves both directions. `reverse` marks the names that may also be turned back into an
// id; the others can only be read.
struct TypeRow {
    std::int32_t id;
    const char* name;
    bool reverse;
};
constexpr TypeRow kTypes[] = {
    {onnx::TensorProto_DataType_FLOAT, "float32", true},   {onnx::TensorProto_DataType_UINT8, "uint8", true},
    {onnx::TensorProto_DataType_INT8, "int8", true},       {onnx::TensorProto_DataType_UINT16, "uint16", true},
    {onnx::TensorProto_DataType_INT16, "int16", true},     {onnx::TensorProto_DataType_INT32, "int32", true},
    {onnx::TensorProto_DataType_INT64, "int64", true},     {onnx::TensorProto_DataType_STRING, "str", true},
    {onnx::TensorProto_DataType_BOOL, "bool", true},       {onnx::TensorProto_DataType_FLOAT16, "float16", false},
    {onnx::TensorProto_DataType_DOUBLE, "float64", false},
};
}  // namespace

std::string get_numpy_type(std::int64_t data_type_enum) {
    // The table covers 1 to 11 completely, so after this test only a negative id can miss it and
    // reach the KeyError.
    if (data_type_enum == 0 || data_type_enum > 11) throw NotImplementedError("UNDEFINED in onnx type");
    for (const auto& r : kTypes)
        if (r.id == data_type_enum) return r.name;
    throw KeyError(std::to_string(data_type_enum));
}

// A name in the table with `reverse` unset, such as "float16", is refused just like an unknown
// one.
std::int32_t get_data_type_enum(const std::string& numpy_type) {
    for (const auto& r : kTypes)
        if (r.reverse && numpy_type == r.name) return r.id;
    throw NotImplementedError("Unsupported numpy type");
}

AIShapeMap convert_axis_to_aishapemap(std::int64_t original_axis, bool with_batch_size) {
    // With a batch axis in front, ONNX axis 0 becomes -1 (BATCH) and axis 1 becomes 0 (CH).
    // Without one, axis 0 is already CH.
    const std::int64_t axis = with_batch_size ? original_axis - 1 : original_axis;
    switch (axis) {
        case -1: return AIShapeMap::BATCH;
        case 0: return AIShapeMap::CH;
        case 1: return AIShapeMap::H;
        case 2: return AIShapeMap::W;
        case 3: return AIShapeMap::D;
        case 4: return AIShapeMap::E;
        // Names the axis as the caller gave it, before the batch shift.
        default: throw NotImplementedError(fmt::format("Axis {} not supported", original_axis));
    }
}

}  // namespace corvane
