/*
 * Turns a template text and a map of variables into output text in three steps: tokenize cuts the
 * source into tokens, Parser nests them into a tree of Node, and Renderer walks the tree, finding
 * names through a stack of Scope frames. Output gathers in one string shared by the nested render
 * calls; with a stream sink, big strings and byte tables go to the stream directly, after that
 * string is flushed to keep the order. Byte tables travel as marked binary values and become C
 * text only when written.
 */
#include "passes/backend/c_writers/template_filler.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::c_writers {

namespace {
// The binary subtypes that mark a byte table's two forms.
constexpr std::uint8_t kByteListTable = 0xC1;
constexpr std::uint8_t kByteStringTable = 0xC2;
}  // namespace

// Length of what byte_table_text writes. The first string row opens with 5 characters, later ones
// with 7 because they also close the row before and break the line; one last quote follows. For n
// = 20 there are 2 rows: 80 + 5 + 7 + 1 = 93 as a string, 100 + 4 + 5 = 109 as a list. n must be
// at least 1, since rows - 1 is unsigned; append_table returns early for an empty table.
std::size_t byte_table_text_size(std::size_t n, bool as_string) {
    const std::size_t rows = (n + 15) / 16;
    return as_string ? n * 4 + 5 + (rows - 1) * 7 + 1 : n * 5 + 4 + (rows - 1) * 5;
}

// Writes 16 bytes a row and hands the text to put in pieces. A piece is valid only during the
// call, as the buffer is reused. With n = 0 put is not called.
void byte_table_text(const std::uint8_t* bytes, std::size_t n, bool as_string,
                     const std::function<void(std::string_view)>& put) {
    // Each byte's two hex digits looked up, a row at a time: every weight of the model passes
    // here, and choosing the form and the row start for each byte was most of the writing.
    static constexpr auto kPairs = [] {
        std::array<std::array<char, 2>, 256> t{};
        constexpr char hex[] = "0123456789abcdef";
        for (std::size_t b = 0; b < 256; ++b) t[b] = {hex[b >> 4], hex[b & 15]};
        return t;
    }();
    // Whole rows go into a buffer of bounded size; a row is at most 7 + 16 * 5 + 1 characters.
    constexpr std::size_t kBuffer = std::size_t{1} << 16;
    constexpr std::size_t kRowMax = 7 + 16 * 5 + 1;
    char buffer[kBuffer];
    char* p = buffer;
    for (std::size_t i = 0; i < n; i += 16) {
        // Flushes once more than 65536 - 88 = 65448 characters are used. The next row then fits
        // without further tests, and so does the closing quote after the last row.
        if (static_cast<std::size_t>(p - buffer) > kBuffer - kRowMax) {
            put(std::string_view(buffer, static_cast<std::size_t>(p - buffer)));
            p = buffer;
        }
        // Each string row is a literal of its own, which the C compiler joins with its neighbours.
        // An escape is followed by a backslash or a quote, so a hex escape, which takes in as many
        // hex digits as follow, ends after its two.
        const char* open = as_string ? (i ? "\"\n    \"" : "    \"") : (i ? "\n    " : "    ");
        const std::size_t len = as_string ? (i ? 7 : 5) : (i ? 5 : 4);
        std::memcpy(p, open, len);
        p += len;
        const std::uint8_t* row = bytes + i;
        const std::size_t count = std::min<std::size_t>(16, n - i);
        if (as_string) {
            for (std::size_t k = 0; k < count; ++k, p += 4) {
                p[0] = '\\';
                p[1] = 'x';
                std::memcpy(p + 2, kPairs[row[k]].data(), 2);
            }
        } else {
            for (std::size_t k = 0; k < count; ++k, p += 5) {
                p[0] = '0';
                p[1] = 'x';
                std::memcpy(p + 2, kPairs[row[k]].data(), 2);
                // The comma also follows the last byte; a C initialiser list may end in one.
                p[4] = ',';
            }
        }
    }
    if (as_string && n > 0) *p++ = '"';
    if (p != buffer) put(std::string_view(buffer, static_cast<std::size_t>(p - buffer)));
}

// Copies the bytes, so the caller's buffer may go away. The text is made when Renderer meets the
// value as a plain path.
TemplateValue byte_table_value(const std::uint8_t* bytes, std::size_t n, bool as_string) {
    return TemplateValue::binary(std::vector<std::uint8_t>(bytes, bytes + n), as_string ? kByteStringTable : kByteListTable);
}

namespace {

using json = TemplateValue;

// Whether `v` is a byte table, and then which form.
bool byte_table(const json& v, bool& as_string) {
    if (!v.is_binary() || !v.get_binary().has_subtype()) return false;
    const auto sub = v.get_binary().subtype();
    if (sub != kByteListTable && sub != kByteStringTable) return false;
    as_string = sub == kByteStringTable;
    return true;
}

// Which fields count depends on kind. A FOR keeps its children in body, an IF in the bodies of its
// branches; line is where the node began, for error messages.
struct Node {
    enum Kind { TEXT, VAR, FOR, IF } kind = TEXT;
    std::string text;  // TEXT: the text; VAR: the expression; FOR: the list path
    std::string loop_var;
    int line = 1;
    // IF: one (condition, body) per branch, an empty condition for else.
    std::vector<std::pair<std::string, std::vector<Node>>> branches;
    std::vector<Node> body;  // FOR
};

struct Token {
    enum Kind { TEXT, VAR, BLOCK } kind;
    std::string text;
    int line;
};

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

int count_lines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Splits into text, {{ }} and {% %} tokens; comments go. A line holding only block tags or
// comments (and blanks) loses its leading blanks and its line break.
std::vector<Token> tokenize(const std::string& src, const std::string& name) {
    std::vector<Token> raw;
    size_t pos = 0;
    int line = 1;
    while (pos < src.size()) {
        // Looks for '{' followed by '{', '%' or '#'. Another brace, as in C code, is passed over
        // and stays text.
        const size_t open = src.find('{', pos);
        size_t start = open;
        while (start != std::string::npos && start + 1 < src.size() && src[start + 1] != '{' &&
               src[start + 1] != '%' && src[start + 1] != '#')
            start = src.find('{', start + 1);
        if (start == std::string::npos || start + 1 >= src.size()) {
            raw.push_back({Token::TEXT, src.substr(pos), line});
            break;
        }
        if (start > pos) {
            raw.push_back({Token::TEXT, src.substr(pos, start - pos), line});
            line += count_lines(std::string_view(src).substr(pos, start - pos));
        }
        const char kind = src[start + 1];
        const std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        const size_t end = src.find(close, start + 2);
        if (end == std::string::npos)
            throw ValueError(fmt::format("{}:{}: unterminated '{{{}' tag", name, line, kind));
        const std::string inner = src.substr(start + 2, end - start - 2);
        if (kind == '{') raw.push_back({Token::VAR, trim(inner), line});
        else if (kind == '%') raw.push_back({Token::BLOCK, trim(inner), line});
        else raw.push_back({Token::BLOCK, "#", line});
        line += count_lines(inner);
        pos = end + 2;
    }
    // A block tag alone on its line (blanks around it allowed) takes the whole line with it. The
    // lines are judged on the text as written, before any is taken out.
    struct Cut {
        // token is an index into raw. tail marks the text before a tag, which loses the blanks
        // leading up to it; otherwise it is the text after, which loses everything up to and
        // including the line break.
        size_t token;
        size_t from;  // erase raw[token].text from `from` to the end (prev) or up to `from` (next)
        bool tail;
    };
    std::vector<Cut> cuts;
    auto line_start_of = [&](size_t i, size_t& start) {
        // Whether only blanks stand between the start of the line and the tag.
        if (i == 0) return true;
        const Token& p = raw[i - 1];
        if (p.kind != Token::TEXT) return false;
        const size_t nl = p.text.rfind('\n');
        start = nl == std::string::npos ? 0 : nl + 1;
        if (!trim(std::string_view(p.text).substr(start)).empty()) return false;
        // Without a line break the text reaches the start of a line only if it is the first token;
        // otherwise another tag stands earlier on the same line.
        return nl != std::string::npos || i == 1;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].kind != Token::BLOCK) continue;
        size_t start = 0;
        if (!line_start_of(i, start)) continue;
        size_t end = 0;
        bool after = i + 1 == raw.size();
        if (!after && raw[i + 1].kind == Token::TEXT) {
            const std::string& t = raw[i + 1].text;
            const size_t nl = t.find('\n');
            end = nl == std::string::npos ? t.size() : nl + 1;
            // The same at the other end: without a line break the text must be the last token, or
            // another tag follows on this line.
            after = (nl != std::string::npos || i + 2 == raw.size()) && trim(std::string_view(t).substr(0, end)).empty();
        }
        if (!after) continue;
        // For "a\n  {% if x %}\nb" the text before is cut from 2 and keeps "a\n", the text after
        // is cut up to 1 and keeps "b", so the tag's line vanishes whole.
        if (i > 0) cuts.push_back({i - 1, start, true});
        if (i + 1 < raw.size()) cuts.push_back({i + 1, end, false});
    }
    // Tails first (they keep the head positions of the same text valid), from the last cut on.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
        if (it->tail) raw[it->token].text.erase(it->from);
    // Where one text has both cuts, its head ends after the first line break and its tail starts
    // after the last, so the two never overlap.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
        if (!it->tail) raw[it->token].text.erase(0, std::min(it->from, raw[it->token].text.size()));
    std::vector<Token> out;
    for (auto& t : raw)
        if (!(t.kind == Token::BLOCK && t.text == "#")) out.push_back(std::move(t));
    return out;
}

// "elif x == 1" gives "elif" here and "x == 1" from rest_of; without a blank the whole text is the
// head and the rest is empty.
std::string head_word(const std::string& s) { return s.substr(0, s.find_first_of(" \t")); }
std::string rest_of(const std::string& s) {
    const size_t p = s.find_first_of(" \t");
    return p == std::string::npos ? std::string() : trim(s.substr(p));
}

// Recursive descent over the tokens, with i_ as the one shared position. Nested bodies go through
// the same parse_until, which leaves the closing tag for its caller to read and step over.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::string name) : t_(std::move(tokens)), name_(std::move(name)) {}

    std::vector<Node> parse_all() {
        // With no stop words the end of the tokens is the only normal way out, so a stray endfor
        // or endif is reported as unexpected.
        std::string stop;
        auto nodes = parse_until({}, stop);
        return nodes;
    }

private:
    std::vector<Token> t_;
    std::string name_;
    size_t i_ = 0;

    [[noreturn]] void fail(int line, const std::string& what) const {
        throw ValueError(fmt::format("{}:{}: {}", name_, line, what));
    }

    // Collects nodes until a block tag whose first word is in stops. stopped then gets that tag's
    // full text and i_ still points at it. At the end of the tokens stopped stays as passed in, so
    // callers pass an empty string and take a still empty one as a missing end tag.
    std::vector<Node> parse_until(const std::vector<std::string>& stops, std::string& stopped) {
        std::vector<Node> nodes;
        while (i_ < t_.size()) {
            const Token& tok = t_[i_];
            if (tok.kind == Token::TEXT) {
                if (!tok.text.empty()) nodes.push_back({Node::TEXT, tok.text, {}, tok.line, {}, {}});
                ++i_;
                continue;
            }
            if (tok.kind == Token::VAR) {
                if (tok.text.empty()) fail(tok.line, "empty '{{ }}'");
                nodes.push_back({Node::VAR, tok.text, {}, tok.line, {}, {}});
                ++i_;
                continue;
            }
            const std::string word = head_word(tok.text);
            for (const auto& s : stops)
                if (word == s) {
                    stopped = tok.text;
                    return nodes;
                }
            // tok stays valid after this and through the nested calls, because t_ is not changed
            // while parsing.
            ++i_;
            if (word == "for") {
                // for <name> in <path>
                std::istringstream in(rest_of(tok.text));
                std::string var, kw, path;
                in >> var >> kw;
                std::getline(in, path);
                path = trim(path);
                if (var.empty() || kw != "in" || path.empty()) fail(tok.line, "expected 'for <name> in <path>'");
                Node n{Node::FOR, path, var, tok.line, {}, {}};
                std::string s;
                n.body = parse_until({"endfor"}, s);
                if (s.empty()) fail(tok.line, "'for' without 'endfor'");
                ++i_;
                nodes.push_back(std::move(n));
            } else if (word == "if") {
                Node n{Node::IF, {}, {}, tok.line, {}, {}};
                std::string cond = rest_of(tok.text);
                if (cond.empty()) fail(tok.line, "'if' without a condition");
                bool seen_else = false;
                for (;;) {
                    std::string s;
                    auto body = parse_until({"elif", "else", "endif"}, s);
                    // cond still belongs to the branch just parsed; the tag that ended it sets the
                    // next one. An if a, elif b, else chain gives branches with the conditions a,
                    // b and empty.
                    n.branches.emplace_back(cond, std::move(body));
                    if (s.empty()) fail(tok.line, "'if' without 'endif'");
                    const int l = t_[i_].line;
                    ++i_;
                    const std::string w = head_word(s);
                    if (w == "endif") break;
                    // Comes after the endif test, so endif may follow else while a second else or
                    // an elif may not.
                    if (seen_else) fail(l, "'" + w + "' after 'else'");
                    if (w == "else") {
                        seen_else = true;
                        cond.clear();
                    } else {
                        cond = rest_of(s);
                        if (cond.empty()) fail(l, "'elif' without a condition");
                    }
                }
                nodes.push_back(std::move(n));
            } else {
                fail(tok.line, "unexpected '{% " + tok.text + " %}'");
            }
        }
        return nodes;
    }
};

// Variable scopes, innermost last.
class Scope {
public:
    // The root variables form the outermost frame. Frames hold pointers, so the values must
    // outlive their frames.
    explicit Scope(const json& root) { frames_.push_back({&root, {}, nullptr}); }
    void push(const json* frame) { frames_.push_back({frame, {}, nullptr}); }
    // One name for a value that lies elsewhere (a loop's item, not copied into a frame).
    void bind(std::string name, const json* value) { frames_.push_back({nullptr, std::move(name), value}); }
    void pop() { frames_.pop_back(); }
    // Searches from the innermost frame outwards, so loop variables hide outer names. The pointer
    // leads to the value where it lies, not to a copy; null means no frame has the name.
    const json* find(const std::string& name) const {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->value) {
                if (it->name == name) return it->value;
            } else if (it->map->is_object()) {
                auto f = it->map->find(name);
                if (f != it->map->end()) return &*f;
            }
        }
        return nullptr;
    }

private:
    // Either map or value is set: value marks a single name made by bind, map a whole object made
    // by push or the constructor.
    struct Frame {
        const json* map;
        std::string name;
        const json* value;
    };
    std::vector<Frame> frames_;
};

// Null, zero, false and empty strings, lists, maps and binaries count as false. The strings "0"
// and "false" are not empty and so count as true.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_binary()) return !v.get_binary().empty();
    return !v.empty();
}

class Renderer {
public:
    // With a sink, a text of megabytes goes straight to it (after what was rendered before it)
    // instead of into `out`: the caller then holds the weight tables once, not twice.
    Renderer(const json& vars, std::string name, std::ostream* sink = nullptr)
        : scope_(vars), name_(std::move(name)), sink_(sink) {}

    void render(const std::vector<Node>& nodes, std::string& out) {
        for (const Node& n : nodes) {
            switch (n.kind) {
                case Node::TEXT: out += n.text; break;
                case Node::VAR:
                    // A plain path is written from where it lies: a weight pool's text is megabytes.
                    if (n.text.find('|') == std::string::npos) {
                        const json& v = lookup(trim(n.text), n.line);
                        bool as_string = false;
                        if (v.is_string()) append_large(out, v.get_ref<const std::string&>());
                        else if (byte_table(v, as_string)) append_table(out, v.get_binary(), as_string);
                        else out += to_text(v, n.line);
                    } else {
                        out += to_text(eval_expr(n.text, n.line), n.line);
                    }
                    break;
                case Node::FOR: render_for(n, out); break;
                case Node::IF:
                    // The first branch that holds is rendered and later conditions are not
                    // evaluated, so an unknown variable in them raises no error.
                    for (const auto& [cond, body] : n.branches)
                        if (cond.empty() || eval_cond(cond, n.line)) {
                            render(body, out);
                            break;
                        }
                    break;
            }
        }
    }

private:
    Scope scope_;
    std::string name_;
    std::ostream* sink_ = nullptr;

    // A byte table's text: straight to the sink, piece by piece, after what was rendered before it.
    void append_table(std::string& out, const std::vector<std::uint8_t>& bytes, bool as_string) {
        if (bytes.empty()) return;
        if (sink_ != nullptr) {
            // What was rendered so far has to reach the sink first, or the table would land ahead
            // of it.
            sink_->write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
            byte_table_text(bytes.data(), bytes.size(), as_string,
                            [&](std::string_view piece) { sink_->write(piece.data(), static_cast<std::streamsize>(piece.size())); });
            return;
        }
        // The exact size plus 64 KiB for what follows, so the pieces are appended without
        // reallocation.
        out.reserve(out.size() + byte_table_text_size(bytes.size(), as_string) + (std::size_t{1} << 16));
        byte_table_text(bytes.data(), bytes.size(), as_string, [&](std::string_view piece) { out.append(piece); });
    }

    // A text of megabytes leaves room after it for the template's rest: appended bare, the next
    // few bytes would move it all to a buffer twice its size.
    void append_large(std::string& out, const std::string& s) {
        // Strings under 1 MiB stay in out even with a sink, which keeps the stream writes few.
        if (sink_ != nullptr && s.size() >= (std::size_t{1} << 20)) {
            sink_->write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
            sink_->write(s.data(), static_cast<std::streamsize>(s.size()));
            return;
        }
        if (s.size() >= (std::size_t{1} << 20) && out.capacity() - out.size() < s.size())
            out.reserve(out.size() + s.size() + (std::size_t{1} << 16));
        out += s;
    }

    [[noreturn]] void fail(int line, const std::string& what) const {
        throw ValueError(fmt::format("{}:{}: {}", name_, line, what));
    }

    void render_for(const Node& n, std::string& out) {
        const json& list = lookup(n.text, n.line);
        // A map is walked by its values; the keys are not available to the body.
        if (!list.is_array() && !list.is_object()) fail(n.line, "'" + n.text + "' is not a list");
        const size_t count = list.size();
        size_t k = 0;
        for (const auto& item : list) {
            // The item is bound where it lies (a weight pool's text is megabytes); the loop
            // record comes after it, and wins over a loop variable named "loop", as before.
            json frame = json::object();
            // For the last of 3 items k is 2: index0 is 2, index 3, first false and last true.
            frame["loop"] = {{"index0", k}, {"index", k + 1}, {"first", k == 0}, {"last", k + 1 == count}};
            // Read before this loop's frames are pushed, so it finds the enclosing loop's record,
            // whose own parent comes along in the copy.
            if (const json* outer = scope_.find("loop")) frame["loop"]["parent"] = *outer;
            scope_.bind(n.loop_var, &item);
            scope_.push(&frame);
            render(n.body, out);
            // Both frames go before frame is destroyed at the end of the turn, as the scope holds
            // a pointer to it.
            scope_.pop();
            scope_.pop();
            ++k;
        }
    }

    // Text for single values only: null, lists, maps and binaries end in an error rather than in
    // an empty string.
    std::string to_text(const json& v, int line) const {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_null()) fail(line, "a null value cannot be written");
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        if (v.is_number()) return v.dump();
        fail(line, "a list or map cannot be written as text");
    }

    // A path: name, then .key / .N / [N] / ["key"] steps.
    const json& lookup(const std::string& path, int line) const {
        // Follows the path step by step, moving cur from value to value without copying; the
        // reference returned is valid as long as the variables are. walked gathers the steps done,
        // so that an error names the part that was found: for a.b.7 it can say that 'a.b' has no
        // item 7.
        size_t p = 0;
        auto ident = [&] {
            const size_t b = p;
            while (p < path.size() && (std::isalnum(static_cast<unsigned char>(path[p])) || path[p] == '_')) ++p;
            return path.substr(b, p - b);
        };
        const std::string first = ident();
        if (first.empty()) fail(line, "bad variable '" + path + "'");
        const json* cur = scope_.find(first);
        if (!cur) fail(line, "unknown variable '" + first + "'");
        std::string walked = first;
        while (p < path.size()) {
            std::string key;
            bool index = false;
            if (path[p] == '.') {
                ++p;
                key = ident();
                // A key of digits is an index for a list and a member name for a map, so x.0 can
                // address either.
                index = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
            } else if (path[p] == '[') {
                const size_t e = path.find(']', p);
                if (e == std::string::npos) fail(line, "bad variable '" + path + "'");
                key = trim(path.substr(p + 1, e - p - 1));
                p = e + 1;
                // Quotes make the key a member name for good; without them it is an index on a
                // list and a member name on a map.
                if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
                    key = key.substr(1, key.size() - 2);
                else
                    index = true;
            } else {
                fail(line, "bad variable '" + path + "'");
            }
            if (key.empty()) fail(line, "bad variable '" + path + "'");
            if (index && cur->is_array()) {
                size_t k = 0;
                try {
                    k = std::stoul(key);
                } catch (...) {
                    fail(line, "bad index in '" + path + "'");
                }
                if (k >= cur->size()) fail(line, fmt::format("'{}' has no item {}", walked, k));
                cur = &(*cur)[k];
            } else if (cur->is_object()) {
                auto f = cur->find(key);
                if (f == cur->end()) fail(line, fmt::format("'{}' has no member '{}'", walked, key));
                cur = &*f;
            } else {
                fail(line, fmt::format("'{}' has no member '{}'", walked, key));
            }
            walked += "." + key;
        }
        return *cur;
    }

    // Empty means either not quoted or quoted and empty, so callers test for the two empty
    // literals themselves.
    static std::string quoted(const std::string& s) {
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            return s.substr(1, s.size() - 2);
        return {};
    }

    // Splits on '|' outside quotes.
    static std::vector<std::string> split_pipes(const std::string& e) {
        std::vector<std::string> parts;
        std::string cur;
        // q holds the quote character that is open, or 0. x | join(" | ") splits into x and join("
        // | "), as the inner bar is in quotes.
        char q = 0;
        for (char c : e) {
            if (q) {
                if (c == q) q = 0;
                cur += c;
            } else if (c == '"' || c == '\'') {
                q = c;
                cur += c;
            } else if (c == '|') {
                parts.push_back(trim(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        parts.push_back(trim(cur));
        return parts;
    }

    json eval_expr(const std::string& expr, int line) const {
        const auto parts = split_pipes(expr);
        // A "default" filter lets an absent path through. The value is read where it lies until a
        // filter makes a new one: a weight list's text is megabytes.
        json v;
        // at points at the current value: into the variables at first, at v once a filter has made
        // a new one. If the lookup throws, it stays on the null v.
        const json* at = &v;
        bool have = true;
        try {
            at = &lookup(parts[0], line);
        } catch (const ValueError&) {
            bool has_default = false;
            // A default in a later place also lets the lookup pass, but a filter ahead of it still
            // fails below while have is false.
            for (size_t i = 1; i < parts.size(); ++i) has_default = has_default || parts[i].rfind("default", 0) == 0;
            if (!has_default) throw;
            have = false;
        }
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string& f = parts[i];
            const std::string fname = f.substr(0, f.find('('));
            std::string arg;
            if (const size_t o = f.find('('); o != std::string::npos) {
                const size_t c = f.rfind(')');
                if (c == std::string::npos || c < o) fail(line, "bad filter '" + f + "'");
                arg = trim(f.substr(o + 1, c - o - 1));
                if (!arg.empty()) {
                    const std::string q = quoted(arg);
                    if (q.empty() && arg != "\"\"" && arg != "''") fail(line, "filter argument must be quoted: '" + f + "'");
                    arg = q;
                }
            }
            if (fname == "default") {
                // Replaces a missing or null value only; an empty string, 0 or false is kept.
                if (!have || at->is_null()) {
                    v = arg;
                    at = &v;
                }
                have = true;
                continue;
            }
            if (!have) fail(line, "unknown variable '" + parts[0] + "'");
            if (fname == "join") {
                if (!at->is_array()) fail(line, "join of a value that is not a list");
                std::string s;
                for (size_t k = 0; k < at->size(); ++k) s += (k ? arg : std::string()) + to_text((*at)[k], line);
                v = s;
                at = &v;
            } else if (fname == "length") {
                // For a string this is the number of bytes, so a UTF-8 letter outside ASCII counts
                // more than once.
                if (at->is_string()) v = at->get_ref<const std::string&>().size();
                else if (at->is_array() || at->is_object()) v = at->size();
                else fail(line, "length of a value without a length");
                at = &v;
            } else if (fname == "upper" || fname == "lower") {
                std::string s = to_text(*at, line);
                for (char& c : s) c = char(fname == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                                            : std::tolower(static_cast<unsigned char>(c)));
                v = s;
                at = &v;
            } else {
                fail(line, "unknown filter '" + fname + "'");
            }
        }
        // Copies the value even when no filter changed it, a cost that render and eval_cond avoid
        // by calling lookup for plain paths.
        return at == &v ? v : *at;
    }

    bool eval_cond(const std::string& cond, int line) const {
        std::string c = trim(cond);
        // Negates all that follows: not a == b is the opposite of a == b, because the prefix comes
        // off before the operator is searched.
        if (c.rfind("not ", 0) == 0) return !eval_cond(c.substr(4), line);
        for (const char* op : {"==", "!="}) {
            const size_t p = c.find(op);
            if (p == std::string::npos) continue;
            const json left = eval_expr(trim(c.substr(0, p)), line);
            const std::string r = trim(c.substr(p + 2));
            json right;
            // The right side is tried as a quoted string, then as an integer, then as an
            // expression. The left side is always an expression, so a literal belongs on the
            // right.
            if (const std::string q = quoted(r); !q.empty() || r == "\"\"" || r == "''") {
                right = q;
            } else {
                try {
                    size_t used = 0;
                    const long long k = std::stoll(r, &used);
                    // stoll stops at the first character that is no digit and would take 3x as 3;
                    // the throw sends such text on to eval_expr instead.
                    if (used != r.size()) throw std::invalid_argument(r);
                    right = k;
                } catch (...) {
                    right = eval_expr(r, line);
                }
            }
            const bool eq = left == right;
            return std::string(op) == "==" ? eq : !eq;
        }
        // A plain path is tested where it lies, not copied (a weight list's text is megabytes).
        if (c.find('|') == std::string::npos) return truthy(lookup(c, line));
        // A default filter lets an absent variable be tested: x | default("") is false when x is
        // missing, whereas plain x raises an error.
        return truthy(eval_expr(c, line));
    }
};

}  // namespace

std::string render_template_text(const std::string& text, const TemplateValue& vars, const std::string& name) {
    if (!vars.is_object()) throw ValueError(fmt::format("{}: template variables must be a map", name));
    const auto nodes = Parser(tokenize(text, name), name).parse_all();
    std::string out;
    Renderer(vars, name).render(nodes, out);
    return out;
}

void render_template_text_to(const std::string& text, const TemplateValue& vars, std::ostream& sink,
                             const std::string& name) {
    if (!vars.is_object()) throw ValueError(fmt::format("{}: template variables must be a map", name));
    // Syntax errors surface here, before anything is written. An error while rendering may come
    // after part of the text has reached the sink.
    const auto nodes = Parser(tokenize(text, name), name).parse_all();
    std::string out;
    Renderer(vars, name, &sink).render(nodes, out);
    // What gathered since the last direct write is still in out; without this the end of the text
    // would be lost.
    sink.write(out.data(), static_cast<std::streamsize>(out.size()));
}

namespace {
std::string template_text(const std::filesystem::path& folder, const std::string& template_name) {
    std::ifstream in(folder / template_name, std::ios::binary);
    if (!in) throw FileNotFoundError(fmt::format("template {} not found in {}", template_name, folder.string()));
    std::ostringstream ss;
    // An empty file makes this insertion set the stream's fail bit, yet str() still returns an
    // empty text.
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

// The file is read on each call, and its name doubles as the name in error messages.
std::string TemplateEnv::render(const std::string& template_name, const TemplateValue& vars) const {
    return render_template_text(template_text(folder_, template_name), vars, template_name);
}

void TemplateEnv::render_to(const std::string& template_name, const TemplateValue& vars, std::ostream& sink) const {
    render_template_text_to(template_text(folder_, template_name), vars, sink, template_name);
}

}  // namespace corvane::c_writers
