/*
 * Turns short argument expressions, such as t.in[0].ptr.type(s8) or l.attr[units].default(1), into
 * the C text of one kernel call argument. The text is cut into tokens, Parser builds a
 * LiteExpression from them, and LiteArgRenderer::render looks its parts up in a LiteBinding, then
 * applies the .type and the .cast. Parsing keeps no state between calls, but a renderer remembers
 * the array names it has given out, so arguments whose declarations share a scope should go
 * through the same renderer. Bad syntax, missing tensors and values that do not fit are reported
 * as ValueError. The last function answers a separate question: whether a layer's merged
 * activations are already covered by its output range.
 */
#include "irs/objects/lite_args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/helpers/c_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// The four words are the ones parse_tensor accepts, so error messages and declared names use the
// spelling of the expressions.
std::string_view lite_tensor_kind_name(LiteTensorKind kind) {
    switch (kind) {
        case LiteTensorKind::IN: return "in";
        case LiteTensorKind::OUT: return "out";
        case LiteTensorKind::WEIGHT: return "weight";
        case LiteTensorKind::SCRATCH: return "scratch";
    }
    return "?";
}

// The result points into the binding's own vector and holds only as long as that vector is not
// changed. An index past the end gives nullptr, which render takes as a missing buffer: an error
// or, for some optional buffers, NULL.
const LiteTensor* SimpleLiteBinding::tensor(LiteTensorKind kind, std::size_t index) const {
    const std::vector<LiteTensor>* list = nullptr;
    switch (kind) {
        case LiteTensorKind::IN: list = &in; break;
        case LiteTensorKind::OUT: list = &out; break;
        case LiteTensorKind::WEIGHT: list = &weight; break;
        case LiteTensorKind::SCRATCH: list = &scratch; break;
    }
    return index < list->size() ? &(*list)[index] : nullptr;
}

// An attribute that is present but none still comes back as a value here; render is the one that
// treats it like a missing attribute.
std::optional<Value> SimpleLiteBinding::attribute(const std::string& attr) const {
    if (!attributes.contains(attr)) return std::nullopt;
    return attributes.at(attr);
}

namespace {

// The casts to unsigned char matter: isspace is undefined for a negative char. Text of blanks
// alone becomes empty.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool is_identifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Reads a whole decimal integer or nothing: " 12 " gives 12, while "12px", "1.5", an empty text
// and a number beyond 64 bits give nullopt. Callers use that to try the next reading of the text.
std::optional<std::int64_t> parse_int(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    // from_chars accepts a minus sign but no plus, so the plus is stepped over by hand.
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    std::string t = trim(s);
    // One C float suffix is dropped, as from_chars would stop at it and the text would then count
    // as unread: "0.5f" gives 0.5.
    if (!t.empty() && (t.back() == 'f' || t.back() == 'F')) t.pop_back();
    if (t.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// ------------------------------------------------------------------ C types

struct CTypeInfo {
    // The word is what expressions write; c_name is what goes into the C text.
    const char* word;
    const char* c_name;
    bool integer;
    // Both bounds are inclusive. They are read for integer types alone: scalar_text has dealt with
    // floats, handles, pointers and s1 before it looks at them, so those rows hold zeros.
    std::int64_t min;
    std::int64_t max;
};

constexpr std::int64_t kU32Max = 4294967295LL;
// Integer values travel through this code as int64, so the upper bound of u64 is the int64 maximum
// and not the full unsigned range.
const CTypeInfo kCTypes[] = {
    {"u8", "ai_u8", true, 0, 255},
    {"s8", "ai_i8", true, -128, 127},
    {"u16", "ai_u16", true, 0, 65535},
    {"s16", "ai_i16", true, -32768, 32767},
    {"u32", "ai_u32", true, 0, kU32Max},
    {"s32", "ai_i32", true, -2147483648LL, 2147483647LL},
    {"u64", "ai_u64", true, 0, std::numeric_limits<std::int64_t>::max()},
    {"s64", "ai_i64", true, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
    // Sizes are 32 bits wide on the targets, short sizes 16.
    {"size", "ai_size", true, 0, kU32Max},
    {"short_size", "ai_short_size", true, 0, 65535},
    {"layer_format_type", "ai_layer_format_type", true, -2147483648LL, 2147483647LL},
    {"bool", "ai_bool", true, 0, 1},
    {"f32", "ai_float", false, 0, 0},
    {"s1", "ai_pbits", false, 0, 0},
    {"handle", "ai_handle", false, 0, 0},
};

// The result points into the static table, so it stays valid. A null result is how
// parse_lite_ctype tells an unknown word.
const CTypeInfo* ctype_info(std::string_view word) {
    for (const auto& t : kCTypes)
        if (word == t.word) return &t;
    return nullptr;
}

}  // namespace

// A word outside the table is returned as it stands; types made by parse_lite_ctype have a table
// entry.
std::string LiteCType::c_name() const {
    const CTypeInfo* info = ctype_info(word);
    return info ? info->c_name : word;
}

// Const is written only where it qualifies what is pointed to or the array items: "const s8*"
// gives "const ai_i8*", but "const s32" gives plain "ai_i32". The array brackets are left out,
// since LiteDeclaration::text writes its own.
std::string LiteCType::c_text() const {
    std::string out;
    if (is_const && (pointer_depth > 0 || is_array)) out += "const ";
    out += c_name();
    out += std::string(static_cast<std::size_t>(pointer_depth), '*');
    return out;
}

// This looks at the word alone, so a pointer to s8 counts as integer too; pointer_depth has to be
// tested separately.
bool LiteCType::is_integer() const {
    const CTypeInfo* info = ctype_info(word);
    return info && info->integer;
}

// Strips the text from the outside in: a leading const, then stars from the right, then a trailing
// [], with a trim after each step. What is left must be a word of the table. "const s8 *" thus
// gives is_const, a pointer depth of 1 and the word s8.
LiteCType parse_lite_ctype(std::string_view text) {
    LiteCType t;
    std::string s = trim(text);
    const std::string original = s;
    // A blank or the end must follow, so a longer word that merely starts with these letters is
    // not split. The size test also keeps s[5] in range.
    if (s.rfind("const", 0) == 0 && (s.size() == 5 || std::isspace(static_cast<unsigned char>(s[5])))) {
        t.is_const = true;
        s = trim(std::string_view(s).substr(5));
    }
    while (!s.empty() && s.back() == '*') {
        ++t.pointer_depth;
        s = trim(std::string_view(s).substr(0, s.size() - 1));
    }
    if (s.size() >= 2 && s.substr(s.size() - 2) == "[]") {
        t.is_array = true;
        s = trim(std::string_view(s).substr(0, s.size() - 2));
    }
    // Stars go before brackets, so "s8[]*" arrives here with both set, while "s8*[]" keeps its
    // star in the word and is refused below as an unknown type.
    if (t.is_array && t.pointer_depth > 0)
        throw ValueError(fmt::format("lite C type '{}': an array of pointers is not supported", original));
    if (!ctype_info(s)) throw ValueError(fmt::format("lite C type '{}': unknown type '{}'", original, s));
    t.word = s;
    return t;
}

// ------------------------------------------------------------------ tokens and parsing

namespace {

// A bracketed or parenthesised group is a single token, so text with its own syntax, such as
// "const f32 []", reaches its own parser in one piece. Digits come as IDENT as well.
struct Token {
    enum class Kind { IDENT, DOT, BRACKET, PAREN, END } kind;
    std::string text;  // identifier, or the raw content of a group
    // Offset in the expression, for error messages; for a group it is the opening bracket.
    std::size_t pos;
};

// "t.in[0].ptr" becomes IDENT t, DOT, IDENT in, BRACKET 0, DOT, IDENT ptr and END. Blanks between
// tokens are dropped, those inside a group are kept.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    // It reads i by reference, so the message names the current position. The group scan below
    // moves j and leaves i alone, so an unclosed bracket is reported where it opens.
    auto fail = [&](const std::string& why) {
        throw ValueError(fmt::format("lite argument '{}': {} at position {}", s, why, i));
    };
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            const std::size_t b = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
            out.push_back({Token::Kind::IDENT, std::string(s.substr(b, i - b)), b});
        } else if (c == '.') {
            out.push_back({Token::Kind::DOT, ".", i});
            ++i;
        } else if (c == '[' || c == '(') {
            const char close = c == '[' ? ']' : ')';
            const std::size_t b = i;
            // Depth counts brackets of the opening kind only. For "((1+2)*3)" it goes 1, 2, 1, 0,
            // and the token's text is "(1+2)*3".
            int depth = 0;
            std::size_t j = i;
            for (; j < s.size(); ++j) {
                if (s[j] == c) ++depth;
                else if (s[j] == close && --depth == 0) break;
            }
            if (j >= s.size()) fail(fmt::format("unclosed '{}'", c));
            out.push_back({c == '[' ? Token::Kind::BRACKET : Token::Kind::PAREN,
                           std::string(s.substr(b + 1, j - b - 1)), b});
            i = j + 1;
        } else {
            fail(fmt::format("unexpected '{}'", c));
        }
    }
    // The closing END token lets the parser peek without a bounds check, and its position puts
    // "got ''" errors at the end of the text.
    out.push_back({Token::Kind::END, "", s.size()});
    return out;
}

// Reads the tokens from left to right with no backtracking: pos_ only moves forward, and each
// parse method leaves it on the first token it did not take. text_ is a view, so the caller's text
// has to outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), tokens_(tokenize(text)) {}

    LiteExpression parse() {
        LiteExpression e;
        // The expression gets its own copy of the text, because it outlives both the parser and
        // perhaps the caller's string, and render quotes it in errors.
        e.text = std::string(text_);
        const std::string root = ident("a root (t, l or v)");
        if (root == "t") parse_tensor(e);
        else if (root == "l") parse_attribute(e);
        else if (root == "v") parse_value(e);
        else fail("a root (t, l or v)", root);
        parse_suffixes(e);
        // Without this test, trailing tokens after a complete expression would be dropped in
        // silence.
        if (peek().kind != Token::Kind::END) fail("the end", peek().text);
        return e;
    }

private:
    [[noreturn]] void fail(const std::string& expected, const std::string& got) const {
        throw ValueError(fmt::format("lite argument '{}': expected {} at position {}, got '{}'", text_,
                                     expected, peek().pos, got));
    }
    // pos_ stays inside the vector because END is not consumed: the helpers step only over a token
    // whose kind they have just matched.
    const Token& peek() const { return tokens_[pos_]; }
    // Looks two tokens ahead and takes none. A dot after a shape or an attribute may start .prod
    // or .default, but also .type or .cast, which belong to parse_suffixes.
    bool at_dot_ident(std::string_view name) const {
        return tokens_[pos_].kind == Token::Kind::DOT && pos_ + 1 < tokens_.size() &&
               tokens_[pos_ + 1].kind == Token::Kind::IDENT && tokens_[pos_ + 1].text == name;
    }
    std::string ident(const std::string& what) {
        if (peek().kind != Token::Kind::IDENT) fail(what, peek().text);
        return tokens_[pos_++].text;
    }
    void dot(const std::string& what) {
        if (peek().kind != Token::Kind::DOT) fail("'.' before " + what, peek().text);
        ++pos_;
    }
    std::string group(Token::Kind kind, const std::string& what) {
        if (peek().kind != kind) fail(what, peek().text);
        return tokens_[pos_++].text;
    }
    std::size_t index_in(const std::string& raw, const std::string& what) {
        const auto v = parse_int(raw);
        // A negative index must be stopped before the cast, which would wrap it to a huge unsigned
        // number.
        if (!v || *v < 0) fail(what, raw);
        return static_cast<std::size_t>(*v);
    }

    // Reads t.<kind>[<index>].<field>, with the extra parts that shape, stride and fmt take. The
    // tensor itself is looked up later, in render, so an index the layer lacks is no parse error.
    void parse_tensor(LiteExpression& e) {
        e.root = LiteExpression::Root::TENSOR;
        dot("a tensor kind");
        const std::string kind = ident("a tensor kind (in, out, weight, scratch)");
        if (kind == "in") e.kind = LiteTensorKind::IN;
        else if (kind == "out") e.kind = LiteTensorKind::OUT;
        else if (kind == "weight") e.kind = LiteTensorKind::WEIGHT;
        else if (kind == "scratch") e.kind = LiteTensorKind::SCRATCH;
        else fail("a tensor kind (in, out, weight, scratch)", kind);
        e.index = index_in(group(Token::Kind::BRACKET, "a tensor index in brackets"), "a tensor index");
        dot("a tensor field");
        const std::string field = ident("a tensor field (ptr, shape, stride, fmt, bytesize)");
        if (field == "ptr") {
            e.field = LiteExpression::Field::PTR;
        } else if (field == "bytesize") {
            e.field = LiteExpression::Field::BYTESIZE;
        } else if (field == "shape" || field == "stride") {
            e.field = field == "shape" ? LiteExpression::Field::SHAPE : LiteExpression::Field::STRIDE;
            // The brackets may be missing: "shape.prod" leaves the axes empty, and render then
            // multiplies the whole shape.
            if (peek().kind == Token::Kind::BRACKET) e.axes = parse_axes(tokens_[pos_++].text);
            if (at_dot_ident("prod")) {
                pos_ += 2;
                e.prod = true;
            }
            // render calls axes.front() for a stride, which needs an axis to be there; this check
            // guarantees it.
            if (e.field == LiteExpression::Field::STRIDE && (e.axes.size() != 1 || e.prod))
                fail("one axis for a stride", field);
            // "shape[h]" and "shape[h|w].prod" pass, "shape[h|w]" does not: several sizes make one
            // argument only as a product.
            if (e.field == LiteExpression::Field::SHAPE && !e.prod && e.axes.size() != 1)
                fail("one axis, or .prod over several", field);
        } else if (field == "fmt") {
            dot("scale or zero");
            const std::string which = ident("scale or zero");
            if (which == "scale") e.field = LiteExpression::Field::SCALE;
            else if (which == "zero") e.field = LiteExpression::Field::ZERO;
            else fail("scale or zero", which);
            const std::string raw = trim(group(Token::Kind::BRACKET, "an item in brackets"));
            // Empty brackets leave the item unset, which asks for the whole list: "fmt.scale[]"
            // becomes an array, "fmt.scale[0]" one number.
            if (!raw.empty()) e.item = index_in(raw, "an item index");
        } else {
            fail("a tensor field (ptr, shape, stride, fmt, bytesize)", field);
        }
    }

    // Splits at the bars and looks each name up in upper case, so "h | ch_in" gives the axes H and
    // CH_IN. The order is kept.
    std::vector<AIShapeMap> parse_axes(const std::string& raw) {
        std::vector<AIShapeMap> axes;
        std::size_t b = 0;
        while (true) {
            const std::size_t e = raw.find('|', b);
            // At the last name e is npos, which substr takes as the rest of the text.
            std::string name = trim(std::string_view(raw).substr(b, e == std::string::npos ? e : e - b));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (name == "B") name = "BATCH";
            const auto axis = ai_enum_from_name<AIShapeMap>(name);
            if (!axis) fail("an axis (h, w, ch, ch_in, d, e, t, batch)", name);
            axes.push_back(*axis);
            if (e == std::string::npos) break;
            b = e + 1;
        }
        return axes;
    }

    void parse_attribute(LiteExpression& e) {
        e.root = LiteExpression::Root::ATTRIBUTE;
        dot("attr");
        const std::string attr = ident("attr");
        if (attr != "attr") fail("attr", attr);
        e.attribute = trim(group(Token::Kind::BRACKET, "an attribute name in brackets"));
        // declaration_name puts the attribute name into a C name without changing it, so it has to
        // be an identifier already.
        if (!is_identifier(e.attribute)) fail("an attribute name", e.attribute);
        while (peek().kind == Token::Kind::BRACKET) e.selectors.push_back(trim(tokens_[pos_++].text));
        if (at_dot_ident("default")) {
            pos_ += 2;
            // The default is kept as raw text and read only when the attribute turns out to be
            // missing, so a default that is no valid value goes unnoticed until then.
            e.default_text = trim(group(Token::Kind::PAREN, "a default value in parentheses"));
        }
    }

    // Two forms: "v.eval(3)" for a single value, and "v.offsets.eval(1, 2)", whose name also ends
    // up in the name of the declared array.
    void parse_value(LiteExpression& e) {
        e.root = LiteExpression::Root::VALUE;
        dot("eval");
        std::string name = ident("eval or a value name");
        if (name != "eval") {
            e.value_name = name;
            dot("eval");
            name = ident("eval");
            if (name != "eval") fail("eval", name);
        }
        e.value_text = trim(group(Token::Kind::PAREN, "a value in parentheses"));
    }

    // At most one .type and one .cast, in that order, because render applies the type to the value
    // first and the cast to the result.
    void parse_suffixes(LiteExpression& e) {
        while (peek().kind == Token::Kind::DOT) {
            dot("a suffix");
            const std::string s = ident("type or cast");
            if (s == "type") {
                if (e.type || e.cast || e.field_cast) fail("one .type before any .cast", s);
                e.type = parse_lite_ctype(group(Token::Kind::PAREN, "a C type in parentheses"));
            } else if (s == "cast") {
                if (e.cast || e.field_cast) fail("a single .cast", s);
                // A bare .cast leaves the type open; render takes it from the field_type its
                // caller passes.
                if (peek().kind == Token::Kind::PAREN) e.cast = parse_lite_ctype(tokens_[pos_++].text);
                else e.field_cast = true;
            } else {
                fail("type or cast", s);
            }
        }
    }

    std::string_view text_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

}  // namespace

LiteExpression parse_lite_expression(std::string_view text) { return Parser(text).parse(); }

// ------------------------------------------------------------------ values

namespace {

// An address has its own type so that render can tell it from names and numbers, which follow
// other rules for .type and .cast.
struct Pointer {
    std::string text;
};
struct Literal {  // C text taken as it is
    std::string text;
};
using Scalar = std::variant<std::int64_t, double, std::string /*identifier*/, Literal, Pointer>;
// is_list decides which member counts. For a list the scalar keeps its default, the integer 0, so
// tests on the scalar have to look at is_list as well.
struct LiteValue {
    bool is_list = false;
    Scalar scalar;
    std::vector<Scalar> items;
};

// Literal C text from the tables and updates: one expression, nothing that could end the
// call or open a comment.
void check_literal(const LiteExpression& e, const std::string& text, const std::string& layer) {
    // A lone slash is allowed: "8 / 2" passes, "8 // 2" does not.
    const bool bad = text.empty() || text.find_first_of(";{}\n\r\"'\\") != std::string::npos ||
                     text.find("/*") != std::string::npos || text.find("//") != std::string::npos;
    if (bad)
        throw ValueError(fmt::format("lite argument '{}' of layer {}: '{}' is not a plain C value", e.text,
                                     layer, text));
}

}  // namespace

LiteArgRenderer::LiteArgRenderer(const LiteBinding& binding) : binding_(binding) {}

// Makes a C name out of a layer name: "2d/a" becomes "_2d_a" and an empty name "_". Different
// names can meet, as "conv-1" and "conv_1" do; declaration_name numbers such repeats within one
// renderer.
std::string lite_c_identifier(std::string_view name) {
    std::string out;
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
    return out;
}

// For a layer conv, "v.offsets.eval(1, 2).type(const s32 [])" gives "static const ai_i32
// conv_offsets[2] = {1, 2};". In the format string the doubled braces stand for the literal ones
// of the initialiser.
std::string LiteDeclaration::text() const {
    return fmt::format("static {}{} {}[{}] = {{{}}};", type.is_const ? "const " : "", type.c_name(), name,
                       values.size(), fmt::join(values, ", "));
}

std::string LiteArgRenderer::declaration_name(const LiteExpression& e) {
    std::string part;
    switch (e.root) {
        case LiteExpression::Root::VALUE: part = e.value_name.value_or("value"); break;
        case LiteExpression::Root::ATTRIBUTE: part = e.attribute; break;
        // Of the tensor fields only scale and zero can become a list, so choosing between these
        // two is enough. The index in the name keeps the arrays of in[0] and in[1] apart.
        case LiteExpression::Root::TENSOR:
            part = fmt::format("{}{}_{}", lite_tensor_kind_name(e.kind), e.index,
                               e.field == LiteExpression::Field::SCALE ? "scale" : "zero");
            break;
    }
    const std::string base = lite_c_identifier(binding_.layer_name()) + "_" + part;
    std::string name = base;
    // A base name already handed out gets the first free number: conv_value, conv_value_1,
    // conv_value_2.
    for (int i = 1; used_names_.count(name); ++i) name = fmt::format("{}_{}", base, i);
    used_names_.insert(name);
    return name;
}

LiteArgument LiteArgRenderer::render(std::string_view expression, const std::optional<std::string>& field_type) {
    return render(parse_lite_expression(expression), field_type);
}

// Works in three steps: the expression is evaluated to a LiteValue, that is written as C text
// under its .type, and the .cast goes around the text. With a height of 8,
// "t.in[0].shape[h].type(s32)" evaluates to the integer 8 and becomes "(ai_i32)8". A list also
// yields a declaration, and the argument is then its name.
LiteArgument LiteArgRenderer::render(const LiteExpression& e, const std::optional<std::string>& field_type) {
    const std::string layer = binding_.layer_name();
    auto fail = [&](const std::string& why) -> void {
        throw ValueError(fmt::format("lite argument '{}' of layer {}: {}", e.text, layer, why));
    };

    // ---- evaluate
    LiteValue value;
    // Flattens a value into scalars, so [[1, 2], [3]] gives 1, 2, 3. The lambda receives itself as
    // an argument because a lambda held in an auto variable cannot name itself in its own
    // initialiser.
    auto from_value = [&](const Value& v, auto&& self) -> std::vector<Scalar> {
        std::vector<Scalar> out;
        switch (v.kind()) {
            case Value::Kind::BOOL: out.emplace_back(std::int64_t{v.as_bool() ? 1 : 0}); break;
            case Value::Kind::INT: out.emplace_back(v.as_int()); break;
            case Value::Kind::DOUBLE: out.emplace_back(v.as_double()); break;
            case Value::Kind::STRING:
                // Strings enter the call without quotes, as a C name such as an enumerator, so
                // other text is refused.
                if (!is_identifier(v.as_string())) fail(fmt::format("'{}' is not a C identifier", v.as_string()));
                out.emplace_back(v.as_string());
                break;
            case Value::Kind::LIST:
                for (const auto& item : v.as_list())
                    for (auto& s : self(item, self)) out.push_back(std::move(s));
                break;
            case Value::Kind::ARRAY: {
                const NdArrayPtr& a = v.as_array();
                if (!a) fail("the attribute holds no array");
                // The items are read as doubles whatever the dtype. Turning integer arrays back to
                // int64 lets them pass as integer types, since scalar_text refuses a double there.
                const bool integral = !dtype_is_float(a->dtype());
                for (double d : a->to_doubles())
                    if (integral) out.emplace_back(static_cast<std::int64_t>(d));
                    else out.emplace_back(d);
                break;
            }
            default: fail(fmt::format("a value of kind {} cannot be passed", Value::kind_name(v.kind())));
        }
        return out;
    };
    auto set_from_value = [&](const Value& v) {
        // A list, or an array with axes; a 0-d array is one value.
        value.is_list = v.is_list() || (v.is_array() && v.as_array() && v.as_array()->ndim() > 0);
        // Outside the list case from_value gives exactly one scalar or throws, so front() below
        // has an item to return. An empty list stays a list and is refused later.
        auto items = from_value(v, from_value);
        if (value.is_list) value.items = std::move(items);
        else value.scalar = items.front();
    };
    // The order of the tries matters: "3" becomes an integer, "0.5" a double and a plain name an
    // identifier. "0.5f" passes over the double because of its suffix, is no identifier because of
    // its dot, and is kept as a literal exactly as written.
    auto set_from_text = [&](const std::string& text) {
        if (auto i = parse_int(text)) value.scalar = *i;
        else if (auto d = parse_float(text); d && text.find_first_of("fF") == std::string::npos) value.scalar = *d;
        else if (is_identifier(text)) value.scalar = text;
        else {
            check_literal(e, text, layer);
            value.scalar = Literal{text};
        }
    };

    switch (e.root) {
        case LiteExpression::Root::TENSOR: {
            const LiteTensor* t = binding_.tensor(e.kind, e.index);
            // A kernel whose optional buffer the layer does not have (a parameter after the
            // weights, a scratch buffer) takes a null pointer in its place; the weights
            // themselves are never optional.
            if (!t && e.field == LiteExpression::Field::PTR &&
                ((e.kind == LiteTensorKind::WEIGHT && e.index > 0) || e.kind == LiteTensorKind::SCRATCH)) {
                value.scalar = Pointer{"NULL"};
                break;
            }
            // ... and its size 0 (the kernels read a null scratch buffer with a size of 0).
            if (!t && e.field == LiteExpression::Field::BYTESIZE && e.kind == LiteTensorKind::SCRATCH) {
                value.scalar = std::int64_t{0};
                break;
            }
            if (!t)
                fail(fmt::format("the layer has no {} tensor {}", lite_tensor_kind_name(e.kind), e.index));
            switch (e.field) {
                case LiteExpression::Field::PTR:
                    if (t->pointer.empty()) fail(fmt::format("tensor {} has no data address", t->name));
                    value.scalar = Pointer{t->pointer};
                    break;
                case LiteExpression::Field::BYTESIZE:
                    if (!t->byte_size) fail(fmt::format("tensor {} has no byte size", t->name));
                    value.scalar = *t->byte_size;
                    break;
                case LiteExpression::Field::SHAPE: {
                    // An axis the shape lacks has size 1 (a dense tensor has no H or W).
                    std::int64_t v = 1;
                    if (e.axes.empty()) {
                        // The whole shape counts, the batch too if the shape holds it: 1, 4, 5, 3
                        // gives 60.
                        for (std::int64_t s : t->shape.get_values()) v *= s;
                    } else {
                        for (AIShapeMap a : e.axes) v *= t->shape.get_value(a, 1);
                    }
                    value.scalar = v;
                    break;
                }
                case LiteExpression::Field::STRIDE: {
                    // A stride counts elements, not bytes: it is the product of the sizes after
                    // the axis in the shape's order. For B=1, H=4, W=5, CH=3 the stride of H is 5
                    // * 3 = 15 and that of CH is 1. An axis the shape lacks is an error here,
                    // whereas a shape query takes it as size 1.
                    const auto pos = t->shape.index_of(e.axes.front());
                    if (!pos) fail(fmt::format("tensor {} has no axis {}", t->name, ai_enum_name(e.axes.front())));
                    std::int64_t v = 1;
                    const auto& values = t->shape.get_values();
                    for (std::size_t i = *pos + 1; i < values.size(); ++i) v *= values[i];
                    value.scalar = v;
                    break;
                }
                case LiteExpression::Field::SCALE:
                case LiteExpression::Field::ZERO: {
                    const bool is_scale = e.field == LiteExpression::Field::SCALE;
                    const auto& list = is_scale ? t->scale : t->zero;
                    auto item = [&](double d) -> Scalar {
                        // A whole zero point becomes an integer so that it can pass as s8 or s32,
                        // while a scale stays a double even when it is 1. The bound lies just
                        // under the int64 maximum, beyond which the cast would be undefined.
                        if (!is_scale && std::floor(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
                        return d;
                    };
                    if (e.item) {
                        if (*e.item >= list.size())
                            fail(fmt::format("tensor {} has {} {} values", t->name, list.size(),
                                             is_scale ? "scale" : "zero-point"));
                        value.scalar = item(list[*e.item]);
                    } else {
                        // Without an item the result is a list even when it holds a single value,
                        // so the expression then needs an array type.
                        value.is_list = true;
                        for (double d : list) value.items.push_back(item(d));
                    }
                    break;
                }
            }
            break;
        }
        case LiteExpression::Root::ATTRIBUTE: {
            std::optional<Value> current = binding_.attribute(e.attribute);
            // An attribute set to none counts as missing, so that .default applies to it.
            if (current && current->is_none()) current.reset();
            std::string missing = current ? "" : fmt::format("the layer has no attribute {}", e.attribute);
            for (const std::string& sel : e.selectors) {
                if (!current) break;
                // The copy is needed because the next line empties current. A lookup that finds
                // nothing then leaves it empty, which marks the item as missing.
                const Value v = *current;
                current.reset();
                if (v.is_map()) {
                    // The key is tried as written first and then in upper case, so [h] finds an
                    // entry "H".
                    std::string key = sel;
                    if (!v.as_map().contains(key))
                        std::transform(key.begin(), key.end(), key.begin(),
                                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                    if (v.as_map().contains(key)) current = v.as_map().at(key);
                } else if (v.is_list() || v.is_array()) {
                    std::optional<std::int64_t> idx = parse_int(sel);
                    // Axis items of a plain list: height first, then width.
                    if (!idx && (sel == "H" || sel == "h")) idx = 0;
                    if (!idx && (sel == "W" || sel == "w")) idx = 1;
                    // A selector that cannot be read as an index is an error at once. An index out
                    // of range merely leaves the item missing, so a default can still take its
                    // place.
                    if (!idx) fail(fmt::format("'{}' does not select an item of a list", sel));
                    if (v.is_list()) {
                        if (*idx >= 0 && static_cast<std::size_t>(*idx) < v.as_list().size())
                            current = v.as_list()[static_cast<std::size_t>(*idx)];
                    } else {
                        // The index counts through the flattened array, so one selector reaches
                        // each element whatever the number of axes. A second selector would meet a
                        // plain number and fail.
                        const auto flat = v.as_array() ? v.as_array()->to_doubles() : std::vector<double>{};
                        if (*idx >= 0 && static_cast<std::size_t>(*idx) < flat.size()) {
                            const double d = flat[static_cast<std::size_t>(*idx)];
                            // Built in place: a temporary Value moved into the optional makes
                            // GCC 12 warn about its never-used alternatives at -O2.
                            if (dtype_is_float(v.as_array()->dtype())) current.emplace(d);
                            else current.emplace(static_cast<std::int64_t>(d));
                        }
                    }
                } else {
                    fail(fmt::format("'{}' selects into a value that is neither a list nor a map", sel));
                }
                // An item that is none is missing too, and ends the chain of selectors at the next
                // pass.
                if (current && current->is_none()) current.reset();
                if (!current) missing = fmt::format("attribute {} has no item [{}]", e.attribute, sel);
            }
            // The attribute wins over the default, and the default over the error. A default goes
            // through the same type and range checks as a value found in the layer.
            if (current) set_from_value(*current);
            else if (e.default_text) set_from_text(*e.default_text);
            else fail(missing);
            break;
        }
        case LiteExpression::Root::VALUE: {
            if (e.value_name) {
                // Named values: a comma-separated list of numbers.
                std::vector<Scalar> items;
                std::size_t b = 0;
                const std::string& t = e.value_text;
                // The test is <= so that a trailing comma is noticed: for "1," the second pass
                // starts at 2, the size of the text, reads an empty part and fails. An empty list
                // of values fails the same way.
                while (b <= t.size()) {
                    const std::size_t c = t.find(',', b);
                    const std::string part = trim(std::string_view(t).substr(b, c == std::string::npos ? c : c - b));
                    if (auto i = parse_int(part)) items.emplace_back(*i);
                    else if (auto d = parse_float(part)) items.emplace_back(*d);
                    else fail(fmt::format("'{}' is not a number", part));
                    if (c == std::string::npos) break;
                    b = c + 1;
                }
                // The array type decides, not the count: a single value under "const s32 []" still
                // becomes an array with one item.
                if (e.type && e.type->is_array) {
                    value.is_list = true;
                    value.items = std::move(items);
                } else if (items.size() == 1) {
                    value.scalar = items.front();
                } else {
                    fail("several values need an array type");
                }
            } else {
                set_from_text(e.value_text);
                // An untyped literal stays exactly as written ("0.5f", "1").
                if (!e.type && !e.cast && !e.field_cast) {
                    check_literal(e, e.value_text, layer);
                    return {e.value_text, std::nullopt};
                }
            }
            break;
        }
    }

    // ---- render
    auto scalar_text = [&](const Scalar& s, const std::optional<LiteCType>& as) -> std::string {
        if (const auto* i = std::get_if<std::int64_t>(&s)) {
            if (!as) return std::to_string(*i);
            if (as->pointer_depth > 0 || as->is_handle() || as->word == "s1")
                fail(fmt::format("the number {} cannot be passed as {}", *i, as->c_text()));
            // An integer under a float type is written as a float literal with its suffix, which
            // is why the caller can leave out the cast.
            if (as->is_float()) return c_text::c_float_literal(static_cast<double>(*i)) + "f";
            const CTypeInfo* info = ctype_info(as->word);
            // The value is checked here because a C cast would change it without a word: 200 under
            // s8 is refused instead of turning into -56.
            if (*i < info->min || *i > info->max)
                fail(fmt::format("the value {} does not fit {}", *i, as->c_name()));
            return std::to_string(*i);
        }
        if (const auto* d = std::get_if<double>(&s)) {
            // A double is refused for an integer type even when it is whole: 2.0 does not pass as
            // s32.
            if (as && !as->is_float())
                fail(fmt::format("the value {} is not a whole number for {}", py_float_repr(*d), as->c_text()));
            // A float literal the C compiler would refuse (beyond FLT_MAX) or silently turn into
            // 0 (below the smallest subnormal) is no value of the kernel's float argument;
            // infinities and NaN are written as the C macros.
            if (std::isfinite(*d)) {
                const float f = static_cast<float>(*d);
                if (std::isinf(f))
                    fail(fmt::format("the value {} is outside the range of float", py_float_repr(*d)));
                if (f == 0.0f && *d != 0.0)
                    fail(fmt::format("the value {} is too small for float, it would become 0", py_float_repr(*d)));
            }
            const std::string lit = c_text::c_float_literal(*d);
            // The suffix belongs to finite literals only; it would turn the name of a macro into
            // another name.
            return std::isfinite(*d) ? lit + "f" : lit;
        }
        // Names and literals are returned without a range check, since their value is known only
        // to the C compiler.
        if (const auto* id = std::get_if<std::string>(&s)) return *id;
        if (const auto* lit = std::get_if<Literal>(&s)) return lit->text;
        fail("a pointer cannot be an array item");
        // Not reached, as fail throws; it is there because the lambda has to return a string.
        return {};
    };
    // A name or an unsigned number stands bare after a cast; anything else in parentheses.
    auto wrap = [](const std::string& text) {
        // The parentheses keep the cast over the whole text: in "(ai_i8*)p + 4" it would apply to
        // p alone, and the 4 would then count in the new element size.
        const bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
        });
        return bare ? text : "(" + text + ")";
    };

    std::string text;
    std::optional<LiteDeclaration> declaration;
    const LiteCType* type = e.type ? &*e.type : nullptr;

    if (value.is_list) {
        // A C call cannot take a bare list of numbers, so they go into a static array whose item
        // type has to come from .type.
        if (!type || !type->is_array) fail("several values need an array type such as 'const f32 []'");
        // Standard C has no arrays of zero length.
        if (value.items.empty()) fail("an empty array cannot be passed");
        LiteDeclaration decl;
        decl.name = declaration_name(e);
        decl.type = *type;
        for (const auto& s : value.items) {
            // A static initialiser takes constant expressions, and nothing here can tell whether a
            // name is one.
            if (std::holds_alternative<std::string>(s) || std::holds_alternative<Literal>(s))
                fail("array items must be numbers");
            decl.values.push_back(scalar_text(s, *type));
        }
        text = decl.name;
        declaration = std::move(decl);
    } else if (const auto* p = std::get_if<Pointer>(&value.scalar)) {
        // NULL converts to each pointer type in C, so it is left without a type and, further down,
        // without a cast.
        if (p->text == "NULL") {
            text = "NULL";
        } else if (type) {
            // For an address, .type names the element and the star is added here: with p as the
            // pointer, type(s8) gives "(ai_i8*)p" and type(s8*) is refused. A handle is an address
            // type already and gets no star.
            if (type->is_array || type->pointer_depth > 0)
                fail(fmt::format("'{}' is not an element type for a pointer", type->c_text()));
            text = type->is_handle() ? "(ai_handle)" + wrap(p->text)
                                     : fmt::format("({}{}*){}", type->is_const ? "const " : "", type->c_name(),
                                                   wrap(p->text));
        } else {
            text = p->text;
        }
    } else {
        if (type && type->is_array) fail("a single value cannot be passed as an array");
        const std::string v = scalar_text(value.scalar, e.type);
        const bool is_number = std::holds_alternative<std::int64_t>(value.scalar) ||
                               std::holds_alternative<double>(value.scalar);
        // A float number carries its type in the literal and needs no cast. Others do: 5 under u8
        // gives "(ai_u8)5", -5 under s8 gives "(ai_i8)(-5)", and a name PAD under s32 gives
        // "(ai_i32)PAD".
        if (!type || (type->is_float() && is_number)) text = v;
        else text = fmt::format("({}){}", type->c_text(), is_number && v[0] != '-' ? v : wrap(v));
    }

    // ---- cast
    std::optional<LiteCType> cast = e.cast;
    if (e.field_cast) {
        if (!field_type) fail("a bare .cast needs the C type of a structure field");
        // The field type goes through the same parser, so it has to be written with the table's
        // words, s32 and not ai_i32.
        cast = parse_lite_ctype(*field_type);
    }
    if (cast) {
        if (cast->is_array) fail("a cast cannot make an array");
        const bool pointer_value = std::holds_alternative<Pointer>(value.scalar) && !value.is_list;
        const bool pointer_type = cast->pointer_depth > 0 || cast->is_handle();
        // A list counts as an address because its argument is the name of an array.
        if ((pointer_value || value.is_list) && !pointer_type)
            fail(fmt::format("an address cannot be passed as {}", cast->c_text()));
        // Whatever is neither an address nor a list is refused for a pointer or handle, which
        // includes names and literals.
        if (!pointer_value && !value.is_list && pointer_type)
            fail(fmt::format("a number cannot be passed as {}", cast->c_text()));
        // With a .type the value has been checked already and the cast goes around the typed text:
        // "v.eval(5).type(u8).cast(s32)" gives "(ai_i32)((ai_u8)5)". Without one, the text is
        // written anew under the cast, so "v.eval(300).cast(u8)" fails.
        if (!pointer_value && !value.is_list && !type) {
            // The cast is the value's only type: check the value against it.
            text = scalar_text(value.scalar, *cast);
        }
        if (text != "NULL") text = fmt::format("({}){}", cast->c_text(), wrap(text));
    }
    // When a declaration is returned, it has to stand before the call, because the text is only
    // its name.
    return {text, declaration};
}

namespace {

// Takes the first element of an array or a list, at any depth of lists. An empty one falls through
// to as_double; the calls below sit in a try block for values that cannot be read.
double number(const Value& v) {
    if (v.is_array() && v.as_array() && v.as_array()->size() > 0) return v.as_array()->get(0);
    if (v.is_list() && !v.as_list().empty()) return number(v.as_list().front());
    return v.as_double();
}

// The lite kernels take no activation: a merged one is carried only where the int8 output
// range already clamps as the activation would (relu onto a zero point of -128, a clip whose
// bounds cover the representable range).
bool activation_implied_by_output(const AILayer& conv, const AILayer& nl) {
    const Value kind = nl.get_attribute("nonlinearity", Value());
    if (!kind.is_string()) return false;
    const AIFormatPtr out = conv.get_format("c_out_0");
    if (!out || !out->is_quantized_integer(8)) return false;
    const auto scale = out->get_scale(std::vector<double>{});
    const auto zero = out->get_zero_ints();
    // Only one scale and one zero point for the whole tensor give a single range to compare with.
    // Writing the test as !(scale > 0) turns away NaN as well.
    if (scale.size() != 1 || zero.size() != 1 || !(scale[0] > 0)) return false;
    // The real values the output can hold: scale 0.1 and zero point -128 give 0 to 25.5, while
    // zero point 0 gives -12.8 to 12.7. A relu is implied in the first case only, and a clip from
    // 0 to 6 in neither.
    const double low = double(-128 - zero[0]) * scale[0], high = double(127 - zero[0]) * scale[0];
    // Missing, none and zero mean the same for alpha and threshold: a plain relu. Other values
    // change its shape, which an output range cannot reproduce.
    auto unset = [&](const char* name) {
        return !nl.is_attribute(name) || nl.get_attribute(name).is_none() || !nl.get_attribute(name).truthy();
    };
    // A bound that is missing or cannot be read ends in false, so in doubt the activation counts
    // as not covered.
    try {
        if (kind.as_string() == "relu") {
            if (!unset("alpha") || !unset("threshold")) return false;
            // A limit below the top of the range would cut values the output can still hold. Zero
            // is a real limit here, so the unset test, which takes it as missing, is not used.
            if (nl.is_attribute("max_value") && !nl.get_attribute("max_value").is_none() &&
                number(nl.get_attribute("max_value")) < high)
                return false;
            return low >= 0.0;
        }
        if (kind.as_string() == "clip")
            return number(nl.get_attribute("min")) <= low && number(nl.get_attribute("max")) >= high;
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

}  // namespace

// True when there is nothing merged; null entries and merged layers of other types do not count. A
// single activation outside the output range makes it false. The const_cast is there to call
// get_merged_layers on a const layer, and the loop only reads the result.
bool lite_kernel_covers_merged_activations(const AILayer& layer) {
    for (const auto& merged : const_cast<AILayer&>(layer).get_merged_layers())
        if (merged && merged->get_type_enum() == AILayerType::NON_LINEARITY && !activation_implied_by_output(layer, *merged))
            return false;
    return true;
}

}  // namespace corvane
