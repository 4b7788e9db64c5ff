#include "utilities/map_file/module_pattern.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::mapfile {

namespace {

constexpr int kUnbounded = -1;

bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space_char(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// std::size_t sums that stop at a bound instead of wrapping.
std::size_t add_sat(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
std::size_t mul_sat(std::size_t a, std::size_t b) { return (b != 0 && a > SIZE_MAX / b) ? SIZE_MAX : a * b; }

}  // namespace

// Parses the pattern into a tree, checks its size, then writes the automaton.
class PatternCompiler {
public:
    PatternCompiler(ModulePattern& out, std::string_view p) : out_(out), p_(p) {}

    void compile() {
        if (p_.size() > ModulePattern::kMaxLength)
            throw ValueError(fmt::format("the pattern is {} characters long, more than {}", p_.size(), ModulePattern::kMaxLength));
        const int root = parse_alternation();
        if (i_ < p_.size()) fail(p_[i_] == ')' ? "unmatched ')'" : "unexpected character");
        if (size(root) + 1 > ModulePattern::kMaxProgram)
            fail(fmt::format("the pattern expands to more than {} states (counted repeats)", ModulePattern::kMaxProgram));
        emit(root);
        out_.prog_.push_back({ModulePattern::Op::match});
    }

private:
    enum class Kind { empty, chr, any, cls, concat, alt, repeat, assertion };
    struct Node {
        Kind kind = Kind::empty;
        unsigned char c = 0;
        int index = 0;  // cls: class index; assertion: the Op
        int min = 0, max = 0;
        std::vector<int> kids;
    };

    [[noreturn]] void fail(const std::string& why) const {
        throw ValueError(i_ < p_.size() ? fmt::format("{} at position {}", why, i_) : why);
    }

    int add(Node n) {
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size()) - 1;
    }
    bool more() const { return i_ < p_.size(); }
    char peek() const { return p_[i_]; }

    int parse_alternation() {
        std::vector<int> branches{parse_concat()};
        while (more() && peek() == '|') {
            ++i_;
            branches.push_back(parse_concat());
        }
        if (branches.size() == 1) return branches[0];
        Node n;
        n.kind = Kind::alt;
        n.kids = std::move(branches);
        return add(std::move(n));
    }

    int parse_concat() {
        Node n;
        n.kind = Kind::concat;
        while (more() && peek() != '|' && peek() != ')') n.kids.push_back(parse_repeat());
        if (n.kids.empty()) return add(Node{});
        if (n.kids.size() == 1) return n.kids[0];
        return add(std::move(n));
    }

    // A number of a {n,m} bound.
    int parse_bound() {
        if (!more() || !is_digit(static_cast<unsigned char>(peek()))) fail("incomplete quantifier");
        long v = 0;
        while (more() && is_digit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + (peek() - '0');
            if (v > ModulePattern::kMaxRepeat) fail(fmt::format("a repeat count above {}", ModulePattern::kMaxRepeat));
            ++i_;
        }
        return static_cast<int>(v);
    }

    int parse_repeat() {
        const int atom = parse_atom();
        if (!more()) return atom;
        int min = 0, max = 0;
        const char q = peek();
        if (q == '*') min = 0, max = kUnbounded;
        else if (q == '+') min = 1, max = kUnbounded;
        else if (q == '?') min = 0, max = 1;
        else if (q == '{') {
            ++i_;
            min = parse_bound();
            max = min;
            if (more() && peek() == ',') {
                ++i_;
                max = (more() && peek() == '}') ? kUnbounded : parse_bound();
            }
            if (!more() || peek() != '}') fail("incomplete quantifier");
            if (max != kUnbounded && max < min) fail("numbers out of order in {} quantifier");
        } else {
            return atom;
        }
        ++i_;
        if (more() && peek() == '?') ++i_;  // lazy: the same set of names matches
        if (nodes_[atom].kind == Kind::assertion) fail("nothing to repeat");
        if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) fail("nothing to repeat");
        Node n;
        n.kind = Kind::repeat;
        n.min = min;
        n.max = max;
        n.kids = {atom};
        return add(std::move(n));
    }

    int new_class() {
        out_.classes_.emplace_back(256, false);
        return static_cast<int>(out_.classes_.size()) - 1;
    }
    void class_add(int cls, unsigned char c) {
        auto& set = out_.classes_[static_cast<std::size_t>(cls)];
        set[c] = true;
        if (out_.icase_) {
            set[lower(c)] = true;
            set[upper(c)] = true;
        }
    }
    // \d \w \s and their complements, into a class.
    void class_add_escape(int cls, char e) {
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            bool in = false;
            switch (e) {
                case 'd': in = is_digit(u); break;
                case 'D': in = !is_digit(u); break;
                case 'w': in = is_word(u); break;
                case 'W': in = !is_word(u); break;
                case 's': in = is_space_char(u); break;
                case 'S': in = !is_space_char(u); break;
                default: break;
            }
            if (in) out_.classes_[static_cast<std::size_t>(cls)][u] = true;
        }
    }

    // A character escape (after the backslash) that stands for one character; fails otherwise.
    unsigned char escaped_char(bool in_class) {
        const char e = p_[i_++];
        switch (e) {
            case 't': return '\t';
            case 'n': return '\n';
            case 'r': return '\r';
            case 'f': return '\f';
            case 'v': return '\v';
            case '0': return 0;
            case 'b':
                if (in_class) return '\b';
                break;
            case 'x': {
                if (i_ + 2 > p_.size() || hex_value(p_[i_]) < 0 || hex_value(p_[i_ + 1]) < 0) fail("invalid \\x escape");
                const int v = hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]);
                i_ += 2;
                return static_cast<unsigned char>(v);
            }
            case 'p':
            case 'P': --i_; fail("Unicode property classes are not supported");
            case 'u': --i_; fail("\\u escapes are not supported");
            case 'c': --i_; fail("\\c escapes are not supported");
            case 'k': --i_; fail("back references are not supported");
            default: break;
        }
        if (is_digit(static_cast<unsigned char>(e))) {
            --i_;
            fail("back references are not supported");
        }
        if (is_word(static_cast<unsigned char>(e))) {
            --i_;
            fail(fmt::format("unknown escape \\{}", e));
        }
        return static_cast<unsigned char>(e);
    }

    int parse_class() {
        // After '['.
        const int cls = new_class();
        bool negate = false;
        if (more() && peek() == '^') {
            negate = true;
            ++i_;
        }
        while (true) {
            if (!more()) fail("missing ']'");
            if (peek() == ']') {
                ++i_;
                break;
            }
            // One item: a character, a class escape, or a range of characters.
            auto item = [&](bool& is_class, char& class_escape) -> unsigned char {
                is_class = false;
                if (peek() == '\\') {
                    ++i_;
                    if (!more()) fail("pattern ends with a backslash");
                    const char e = peek();
                    if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
                        ++i_;
                        is_class = true;
                        class_escape = e;
                        return 0;
                    }
                    return escaped_char(true);
                }
                return static_cast<unsigned char>(p_[i_++]);
            };
            bool lo_class = false;
            char lo_escape = 0;
            const unsigned char lo = item(lo_class, lo_escape);
            if (lo_class) {
                class_add_escape(cls, lo_escape);
                continue;
            }
            if (i_ + 1 < p_.size() && peek() == '-' && p_[i_ + 1] != ']') {
                ++i_;
                bool hi_class = false;
                char hi_escape = 0;
                const unsigned char hi = item(hi_class, hi_escape);
                if (hi_class) fail("a class escape cannot end a range");
                if (hi < lo) fail("range out of order in character class");
                for (int c = lo; c <= hi; ++c) class_add(cls, static_cast<unsigned char>(c));
            } else {
                class_add(cls, lo);
            }
        }
        if (negate) {
            auto& set = out_.classes_[static_cast<std::size_t>(cls)];
            for (auto&& b : set) b = !b;
        }
        Node n;
        n.kind = Kind::cls;
        n.index = cls;
        return add(std::move(n));
    }

    int parse_atom() {
        const char c = p_[i_++];
        Node n;
        switch (c) {
            case '.': n.kind = Kind::any; return add(std::move(n));
            case '^':
                n.kind = Kind::assertion;
                n.index = static_cast<int>(ModulePattern::Op::bol);
                return add(std::move(n));
            case '$':
                n.kind = Kind::assertion;
                n.index = static_cast<int>(ModulePattern::Op::eol);
                return add(std::move(n));
            case '*':
            case '+':
            case '?': --i_; fail("nothing to repeat");
            case '{': --i_; fail("nothing to repeat");
            case '[': return parse_class();
            case '(': {
                if (++depth_ > ModulePattern::kMaxNesting)
                    fail(fmt::format("groups nested more than {} deep", ModulePattern::kMaxNesting));
                if (more() && peek() == '?') {
                    if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                        i_ += 2;
                    } else if (i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
                        fail("look-ahead is not supported");
                    } else if (i_ + 2 < p_.size() && p_[i_ + 1] == '<' && (p_[i_ + 2] == '=' || p_[i_ + 2] == '!')) {
                        fail("look-behind is not supported");
                    } else if (i_ + 1 < p_.size() && p_[i_ + 1] == '<') {
                        // A named group: the name is not needed to match.
                        const auto close = p_.find('>', i_ + 2);
                        if (close == std::string_view::npos || close == i_ + 2) fail("invalid group name");
                        for (std::size_t k = i_ + 2; k < close; ++k)
                            if (!is_word(static_cast<unsigned char>(p_[k]))) fail("invalid group name");
                        i_ = close + 1;
                    } else {
                        fail("invalid group");
                    }
                }
                const int inner = parse_alternation();
                if (!more() || peek() != ')') fail("missing ')'");
                ++i_;
                --depth_;
                return inner;
            }
            case ')': --i_; fail("unmatched ')'");
            case '\\': {
                if (!more()) fail("pattern ends with a backslash");
                const char e = peek();
                if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
                    ++i_;
                    n.kind = Kind::cls;
                    n.index = new_class();
                    class_add_escape(n.index, e);
                    return add(std::move(n));
                }
                if (e == 'b' || e == 'B') {
                    ++i_;
                    n.kind = Kind::assertion;
                    n.index = static_cast<int>(e == 'b' ? ModulePattern::Op::word_boundary
                                                        : ModulePattern::Op::not_word_boundary);
                    return add(std::move(n));
                }
                n.kind = Kind::chr;
                n.c = escaped_char(false);
                break;
            }
            default:
                n.kind = Kind::chr;
                n.c = static_cast<unsigned char>(c);
                break;
        }
        if (out_.icase_) n.c = lower(n.c);
        return add(std::move(n));
    }

    // States the node needs (saturating).
    std::size_t size(int id) const {
        const Node& n = nodes_[static_cast<std::size_t>(id)];
        switch (n.kind) {
            case Kind::empty: return 0;
            case Kind::chr:
            case Kind::any:
            case Kind::cls:
            case Kind::assertion: return 1;
            case Kind::concat: {
                std::size_t s = 0;
                for (int k : n.kids) s = add_sat(s, size(k));
                return s;
            }
            case Kind::alt: {
                std::size_t s = 0;
                for (int k : n.kids) s = add_sat(s, add_sat(size(k), 2));
                return s;
            }
            case Kind::repeat: {
                const std::size_t body = size(n.kids[0]);
                const std::size_t copies =
                    n.max == kUnbounded ? static_cast<std::size_t>(n.min) + 1 : static_cast<std::size_t>(n.max);
                return mul_sat(add_sat(body, 2), std::max<std::size_t>(copies, 1));
            }
        }
        return 0;
    }

    using Op = ModulePattern::Op;
    int here() const { return static_cast<int>(out_.prog_.size()); }
    int put(Op op) {
        out_.prog_.push_back({op});
        return here() - 1;
    }

    void emit(int id) {
        const Node n = nodes_[static_cast<std::size_t>(id)];
        switch (n.kind) {
            case Kind::empty: return;
            case Kind::chr: out_.prog_.push_back({Op::chr, n.c}); return;
            case Kind::any: put(Op::any); return;
            case Kind::cls: {
                const int at = put(Op::cls);
                out_.prog_[static_cast<std::size_t>(at)].x = n.index;
                return;
            }
            case Kind::assertion: put(static_cast<Op>(n.index)); return;
            case Kind::concat:
                for (int k : n.kids) emit(k);
                return;
            case Kind::alt: {
                std::vector<int> jumps;
                for (std::size_t b = 0; b < n.kids.size(); ++b) {
                    if (b + 1 < n.kids.size()) {
                        const int split = put(Op::split);
                        out_.prog_[static_cast<std::size_t>(split)].x = here();
                        emit(n.kids[b]);
                        jumps.push_back(put(Op::jmp));
                        out_.prog_[static_cast<std::size_t>(split)].y = here();
                    } else {
                        emit(n.kids[b]);
                    }
                }
                for (int j : jumps) out_.prog_[static_cast<std::size_t>(j)].x = here();
                return;
            }
            case Kind::repeat: {
                for (int k = 0; k < n.min; ++k) emit(n.kids[0]);
                if (n.max == kUnbounded) {
                    const int split = put(Op::split);
                    out_.prog_[static_cast<std::size_t>(split)].x = here();
                    emit(n.kids[0]);
                    const int back = put(Op::jmp);
                    out_.prog_[static_cast<std::size_t>(back)].x = split;
                    out_.prog_[static_cast<std::size_t>(split)].y = here();
                } else {
                    std::vector<int> splits;
                    for (int k = n.min; k < n.max; ++k) {
                        splits.push_back(put(Op::split));
                        out_.prog_[static_cast<std::size_t>(splits.back())].x = here();
                        emit(n.kids[0]);
                    }
                    for (int s : splits) out_.prog_[static_cast<std::size_t>(s)].y = here();
                }
                return;
            }
        }
    }

    ModulePattern& out_;
    std::string_view p_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::vector<Node> nodes_;
};

ModulePattern::ModulePattern(std::string_view pattern, bool icase) : pattern_(pattern), icase_(icase) {
    PatternCompiler(*this, pattern_).compile();
}

bool ModulePattern::run(std::string_view text, bool anchored) const {
    const std::size_t n = text.size();
    std::vector<int> current, next, stack;
    // The position at which a state was last put on a list: each state once per position.
    std::vector<std::size_t> seen(prog_.size(), SIZE_MAX);
    const auto at_word = [&](std::size_t pos) {
        return pos < n && is_word(static_cast<unsigned char>(text[pos]));
    };
    // Follows the empty moves from `start` at `pos`; true when the match state is reached.
    const auto add = [&](std::vector<int>& list, int start, std::size_t pos) {
        stack.assign(1, start);
        while (!stack.empty()) {
            const int pc = stack.back();
            stack.pop_back();
            const auto u = static_cast<std::size_t>(pc);
            if (seen[u] == pos) continue;
            seen[u] = pos;
            const Inst& in = prog_[u];
            switch (in.op) {
                case Op::match: return true;
                case Op::jmp: stack.push_back(in.x); break;
                case Op::split:
                    stack.push_back(in.y);
                    stack.push_back(in.x);
                    break;
                case Op::bol:
                    if (pos == 0) stack.push_back(pc + 1);
                    break;
                case Op::eol:
                    if (pos == n) stack.push_back(pc + 1);
                    break;
                case Op::word_boundary:
                case Op::not_word_boundary: {
                    const bool boundary = (pos > 0 && at_word(pos - 1)) != at_word(pos);
                    if (boundary == (in.op == Op::word_boundary)) stack.push_back(pc + 1);
                    break;
                }
                default: list.push_back(pc); break;
            }
        }
        return false;
    };
    for (std::size_t pos = 0;; ++pos) {
        if ((!anchored || pos == 0) && add(current, 0, pos)) return true;
        if (current.empty() && anchored) return false;
        if (pos == n) return false;
        const auto c = static_cast<unsigned char>(text[pos]);
        const unsigned char folded = icase_ ? lower(c) : c;
        next.clear();
        for (int pc : current) {
            const Inst& in = prog_[static_cast<std::size_t>(pc)];
            bool ok = false;
            switch (in.op) {
                case Op::chr: ok = in.c == folded; break;
                case Op::any: ok = c != '\n' && c != '\r'; break;
                case Op::cls: ok = classes_[static_cast<std::size_t>(in.x)][c]; break;
                default: break;
            }
            if (ok && add(next, pc + 1, pos + 1)) return true;
        }
        current.swap(next);
    }
}

}  // namespace corvane::mapfile
