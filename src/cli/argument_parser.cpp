/*
 * Parses a command line in the manner of Python's argparse and writes the matching usage, help and
 * error texts. Arguments are registered first, into one flat list that the groups refer to by
 * index. parse_known_args then starts from the defaults, classifies each token, converts and
 * checks the values, and returns a namespace together with the tokens nothing claimed; parse_args
 * turns such leftovers into an error. Errors leave by throwing SystemExit(2), help and version by
 * SystemExit(0), so the caller decides how the process ends. Formatting reads the same registered
 * list, so usage and help follow the order of registration.
 */
#include "cli/argument_parser.hpp"

#include "utilities/text_lines.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

constexpr std::size_t kIndent = 2;
// Help texts start at this column at the latest; an argument whose header is too long for it gets
// its help on the next line.
constexpr std::size_t kMaxHelpPosition = 24;

// Tells a negative value from an option: "-5", "-1.25" and "-.5" match, while "-5." and "-1e3" do
// not and are then taken for options.
bool is_negative_number(const std::string& s) {
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(s, re);
}


// Leaves at most one blank line in a row and exactly one newline at the end: "\n\nA\n\n\n\nB\n\n"
// becomes "A\n\nB\n". Text that is empty or holds newlines only becomes "\n".
std::string collapse_and_strip(std::string text) {
    static const std::regex long_break("\n\n\n+");
    text = std::regex_replace(text, long_break, "\n\n");
    std::size_t b = text.find_first_not_of('\n');
    if (b == std::string::npos) return "\n";
    std::size_t e = text.find_last_not_of('\n');
    return text.substr(b, e - b + 1) + "\n";
}

// Strings are quoted here and nothing else is, so a message shows the string '1' and the number 1
// differently.
std::string value_repr(const ArgValue& v) {
    if (v.is_string()) return py_repr(v.get<std::string>());
    return py_str(v);
}

}  // namespace

std::string py_repr(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // Double quotes are used only when they spare an escape: it's becomes "it's", but a text
    // holding both kinds stays in single quotes with its single quotes escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == quote) out += std::string("\\") + c;
        else out += c;
    }
    // Control characters as Python shows them (\n, \t, \r, \xNN).
    return escape_control_bytes(out + quote, false);
}

namespace {

// The length of the well-formed UTF-8 character starting at text[i] (a byte of 0x80 or above),
// 0 when none starts there: a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF or a cut sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    std::size_t n = 0;
    // The second byte's range is narrowed for four lead bytes: after E0 and F0 a lower one would
    // be an overlong form, after ED a higher one a surrogate, after F4 a higher one a code point
    // past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    // C0 and C1 are left out as lead bytes because they could only start overlong forms of ASCII
    // characters.
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else return 0;
    // The length test has to come first: at(i + 1) may be read only once the whole sequence is
    // known to fit.
    if (i + n > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return n;
}

}  // namespace

// Works through the text by whole characters, and the order of the tests matters: the bytes C2 9B
// are well-formed UTF-8, so the test for 8-bit controls must precede the copying of valid
// sequences. That pair comes out as the four characters \x9b, its code point, not as two escapes.
// With keep_line_breaks, newline and tab pass unchanged.
std::string escape_control_bytes(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keep_line_breaks) out += '\n';
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += keep_line_breaks ? "\t" : "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        // U+0080..U+009F, the 8-bit controls, written in UTF-8.
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
        else if (c < 0x80) out += static_cast<char>(c);
        // A byte of no UTF-8 character (a damaged name in a model) would reach the terminal raw.
        else if (const std::size_t n = utf8_sequence_length(text, i); n == 0) out += fmt::format("\\x{:02x}", c);
        else {
            out.append(text.substr(i, n));
            // The loop's own increment covers the last byte of the sequence.
            i += n - 1;
        }
    }
    return out;
}

std::string py_str(const ArgValue& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        std::string s = fmt::format("{}", d);
        // fmt prints 3.0 as "3", so ".0" is added to keep it recognisable as a float. Exponents
        // are left alone, and the "n" in the set does the same for "inf" and "nan".
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    }
    if (v.is_array()) {
        std::string s = "[";
        // Elements go through value_repr, so strings inside a list are quoted: ['a', 1].
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + value_repr(v[i]);
        return s + "]";
    }
    return v.dump();
}

// The converter reports bad text by throwing ValueError, which convert() turns into the "invalid
// int value" message.
Converter int_converter() {
    return {"int", [](const std::string& text) -> ArgValue {
                std::string t = text;
                // Python's int() accepts surrounding blanks, a sign and "_" between digits.
                auto b = t.find_first_not_of(" \t\n");
                auto e = t.find_last_not_of(" \t\n");
                if (b == std::string::npos) throw ValueError(text);
                t = t.substr(b, e - b + 1);
                std::string digits;
                for (std::size_t i = 0; i < t.size(); ++i) {
                    // "1_000" becomes "1000". In "_1", "1_" and "1__0" the underscore is kept, and
                    // the number is then refused below.
                    if (t[i] == '_' && i > 0 && i + 1 < t.size() && std::isdigit((unsigned char)t[i - 1]) &&
                        std::isdigit((unsigned char)t[i + 1]))
                        continue;
                    digits += t[i];
                }
                // std::from_chars reads a leading minus but not a plus.
                if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
                long long value = 0;
                auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                // Reading must end exactly at the end of the text, which refuses "12abc" and
                // "0x10"; ec reports a number outside the range of long long.
                if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
                    digits == "-")
                    throw ValueError(text);
                return value;
            }};
}

Converter float_converter() {
    return {"float", [](const std::string& text) -> ArgValue {
                std::string t = text;
                auto b = t.find_first_not_of(" \t\n");
                auto e = t.find_last_not_of(" \t\n");
                if (b == std::string::npos) throw ValueError(text);
                t = t.substr(b, e - b + 1);
                char* end = nullptr;
                const double value = std::strtod(t.c_str(), &end);
                // The whole text must be consumed, so "1.5x" fails. A number too large for a
                // double, such as 1e999, is not refused here: strtod returns infinity for it.
                if (end != t.c_str() + t.size() || t.empty()) throw ValueError(text);
                // strtod reads hexadecimal floats, which Python's float() refuses.
                if (t.find_first_of("xX") != std::string::npos) throw ValueError(text);
                return value;
            }};
}

ArgumentParser::ArgumentParser(Settings settings)
    : settings_(std::move(settings)), out_(&std::cout), err_(&std::cerr) {
    // Group 0 has no title and is present from the start, so add_argument can put an argument
    // there when it is given a negative group.
    groups_.push_back(Group{"", {}});
}

// The returned index is what add_argument expects as its group.
int ArgumentParser::add_argument_group(std::string title) {
    groups_.push_back(Group{std::move(title), {}});
    return static_cast<int>(groups_.size()) - 1;
}

// Completes the spec, registers it and files it under its group. Parsing keeps pointers to the
// registered specs, so nothing may be added while a parse is running.
const ArgSpec& ArgumentParser::add_argument(ArgSpec spec, int group) {
    if (spec.names.empty()) throw ValueError("an argument needs a name");
    // HELP and VERSION may keep an empty dest; they then get no entry in the namespace.
    if (spec.dest.empty() && spec.action != ArgAction::HELP && spec.action != ArgAction::VERSION) {
        if (spec.is_positional()) {
            spec.dest = spec.names[0];
        } else {
            // The first long name gives the dest, or the first name if there is no long one: "-o",
            // "--out-dir" gives "out_dir", and "-v" alone gives "v".
            std::string first = spec.names[0];
            for (const auto& n : spec.names)
                if (n.rfind("--", 0) == 0) {
                    first = n;
                    break;
                }
            first = first.substr(first.find_first_not_of('-'));
            std::replace(first.begin(), first.end(), '-', '_');
            spec.dest = first;
        }
    }
    // Checked before the spec is stored, so a conflicting name leaves the parser as it was.
    for (const auto& n : spec.names)
        if (!spec.is_positional() && has_option(n))
            throw ValueError(fmt::format("conflicting option string: {}", n));
    // A flag that is not given must read as False rather than None; a default set by the caller is
    // kept.
    if (spec.action == ArgAction::STORE_TRUE && spec.default_value.is_null()) spec.default_value = false;
    actions_.push_back(std::move(spec));
    const std::size_t g = group < 0 ? 0 : static_cast<std::size_t>(group);
    if (g >= groups_.size()) throw IndexError("no such argument group");
    // Groups hold positions, not pointers, so they stay right while the list of actions grows.
    groups_[g].actions.push_back(actions_.size() - 1);
    return actions_.back();
}

bool ArgumentParser::has_option(const std::string& option_string) const {
    for (const auto& a : actions_)
        if (!a.is_positional() && std::find(a.names.begin(), a.names.end(), option_string) != a.names.end())
            return true;
    return false;
}

// Accepts a dest or any of the names, so "out_dir", "-o" and "--out-dir" can all find one spec.
// The earliest registered match wins, and null means there is none.
const ArgSpec* ArgumentParser::find(const std::string& name_or_dest) const {
    for (const auto& a : actions_) {
        if (a.dest == name_or_dest) return &a;
        if (std::find(a.names.begin(), a.names.end(), name_or_dest) != a.names.end()) return &a;
    }
    return nullptr;
}

// The name used in messages: all option strings joined, as in "-o/--out", or a positional's
// metavar or dest.
std::string ArgumentParser::action_name(const ArgSpec& spec) const {
    if (!spec.is_positional()) {
        std::string s;
        for (std::size_t i = 0; i < spec.names.size(); ++i) s += (i ? "/" : "") + spec.names[i];
        return s;
    }
    if (spec.metavar) return *spec.metavar;
    return spec.dest;
}

// Does not return. convert() has no value to give after its handlers, and the switch over nargs in
// parse_known_args has no breaks after its errors, so both depend on the throw.
void ArgumentParser::error(const std::string& message) const {
    *err_ << format_usage();
    // The message quotes what the user typed: no control byte reaches the terminal raw.
    *err_ << fmt::format("{}: error: {}\n", settings_.prog, escape_control_bytes(message, false));
    err_->flush();
    throw SystemExit(2);
}

// Without a type the text is the value. An ArgumentTypeError brings its own wording, while
// ValueError and TypeError give the standard "invalid ... value" message; other exceptions pass
// through to the caller.
ArgValue ArgumentParser::convert(const ArgSpec& spec, const std::string& text) const {
    if (!spec.type) return text;
    try {
        return spec.type->fn(text);
    } catch (const ArgumentTypeError& e) {
        error(fmt::format("argument {}: {}", action_name(spec), e.what()));
    } catch (const ValueError&) {
        error(fmt::format("argument {}: invalid {} value: {}", action_name(spec), spec.type->name, py_repr(text)));
    } catch (const TypeError&) {
        error(fmt::format("argument {}: invalid {} value: {}", action_name(spec), spec.type->name, py_repr(text)));
    }
}

// Puts a single text through the same conversion and choice test as a parse. An unknown dest
// throws KeyError, whereas an unacceptable value ends in error().
ArgValue ArgumentParser::check_value(const std::string& dest, const std::string& text) const {
    const ArgSpec* spec = find(dest);
    if (!spec) throw KeyError(dest);
    ArgValue v = convert(*spec, text);
    check_choice(*spec, v);
    return v;
}

// The value is compared after conversion, so the choices must be held in the converted type: with
// the int converter, 1 and not "1". An empty list of choices accepts everything.
void ArgumentParser::check_choice(const ArgSpec& spec, const ArgValue& value) const {
    if (spec.choices.empty()) return;
    if (std::find(spec.choices.begin(), spec.choices.end(), value) != spec.choices.end()) return;
    std::string allowed;
    for (std::size_t i = 0; i < spec.choices.size(); ++i) allowed += (i ? ", " : "") + value_repr(spec.choices[i]);
    error(fmt::format("argument {}: invalid choice: {} (choose from {})", action_name(spec), value_repr(value),
                      allowed));
}

// Goes through the tokens once, left to right, so options and the positional may come in either
// order. Each option consumes its values and moves the index past them; unclaimed tokens are
// collected in their order. Required arguments and text defaults are settled at the end, when it
// is known what was given.
std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args) {
    Namespace ns = Namespace::object();
    // When several arguments share a dest, the default of the first one registered is used.
    for (const auto& a : actions_)
        if (!a.dest.empty() && !ns.contains(a.dest)) ns[a.dest] = a.default_value;

    // Without is_option the token is a plain value. With is_option and a null action it looks like
    // an option but is not registered. explicit_arg is the value joined to the option, which may
    // be an empty string.
    struct Token {
        bool is_option = false;
        const ArgSpec* action = nullptr;
        std::optional<std::string> explicit_arg;
    };
    // Stays at args.size() when there is no "--", so the comparisons with it below never hold for
    // a real token.
    std::size_t double_dash = args.size();
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--") {
            double_dash = i;
            break;
        }
    auto lookup = [&](const std::string& option) -> const ArgSpec* {
        for (const auto& a : actions_)
            if (!a.is_positional() && std::find(a.names.begin(), a.names.end(), option) != a.names.end()) return &a;
        return nullptr;
    };
    // The order of the tests decides: registered names are looked up before the test for negative
    // numbers, so a registered "-1" is an option while "-1" is otherwise a value.
    auto classify = [&](std::size_t i) -> Token {
        const std::string& s = args[i];
        if (i >= double_dash) return {};
        if (s.empty() || s[0] != '-') return {};
        if (const ArgSpec* a = lookup(s)) return {true, a, std::nullopt};
        // A lone "-" is a value.
        if (s.size() == 1) return {};
        // Splits at the first "=": "--out=a=b" gives the value "a=b", and "--out=" gives an empty
        // value, which still counts as given.
        if (auto eq = s.find('='); eq != std::string::npos) {
            if (const ArgSpec* a = lookup(s.substr(0, eq))) return {true, a, s.substr(eq + 1)};
        }
        // A short option with its value joined ("-mFILE"); long names are never shortened.
        if (s.size() > 2 && s[1] != '-') {
            // Short flags cannot be bundled: if "-v" takes no value, "-vq" is read as "-v" with
            // the value "q" and ends in an error.
            if (const ArgSpec* a = lookup(s.substr(0, 2))) return {true, a, s.substr(2)};
        }
        if (is_negative_number(s)) return {};
        // A token with a blank in it, such as "-a b", is taken as a value when no lookup above has
        // matched it.
        if (s.find(' ') != std::string::npos) return {};
        return {true, nullptr, std::nullopt};
    };

    // Only the first registered positional receives a token, and it receives one; further plain
    // values become extras.
    const ArgSpec* positional = nullptr;
    for (const auto& a : actions_)
        if (a.is_positional()) {
            positional = &a;
            break;
        }
    bool positional_filled = false;
    // The arguments actually given; the closing loop uses it to find missing ones and defaults
    // still to be converted.
    std::set<const ArgSpec*> seen;
    std::vector<std::string> extras;

    std::size_t i = 0;
    while (i < args.size()) {
        // Only the first "--" is treated this way; a second one comes after it and is an ordinary
        // value.
        if (i == double_dash) {
            // Taken away with the positional it precedes; left over otherwise.
            if (!positional || positional_filled) extras.push_back(args[i]);
            ++i;
            continue;
        }
        const Token tok = classify(i);
        if (!tok.is_option) {
            if (positional && !positional_filled) {
                ArgValue v = convert(*positional, args[i]);
                check_choice(*positional, v);
                ns[positional->dest] = v;
                positional_filled = true;
                seen.insert(positional);
            } else {
                extras.push_back(args[i]);
            }
            ++i;
            continue;
        }
        // Only the option itself is set aside. A plain value after it is judged on its own, so in
        // "--unknown x" the "x" can still fill the positional.
        if (!tok.action) {
            extras.push_back(args[i]);
            ++i;
            continue;
        }
        const ArgSpec& spec = *tok.action;
        seen.insert(&spec);
        if (!spec.takes_value()) {
            if (tok.explicit_arg)
                error(fmt::format("argument {}: ignored explicit argument {}", action_name(spec),
                                  py_repr(*tok.explicit_arg)));
            switch (spec.action) {
                case ArgAction::STORE_TRUE: ns[spec.dest] = true; break;
                case ArgAction::STORE_CONST: ns[spec.dest] = spec.const_value; break;
                case ArgAction::HELP:
                    *out_ << format_help();
                    out_->flush();
                    throw SystemExit(0);
                case ArgAction::VERSION: {
                    std::string text = spec.version;
                    // Text without the placeholder is not expanded at all, so a "%%" in it stays
                    // doubled.
                    if (text.find("%(prog)") != std::string::npos) text = expand(text, nullptr);
                    *out_ << collapse_and_strip(text + "\n\n");
                    out_->flush();
                    throw SystemExit(0);
                }
                default: break;
            }
            ++i;
            continue;
        }
        std::vector<std::string> values;
        std::size_t next = i + 1;
        if (tok.explicit_arg) {
            values.push_back(*tok.explicit_arg);
        } else {
            std::size_t j = next;
            // Values end at the next option or at "--". ONE_OR_MORE takes all it can reach, so in
            // "-f a b" the "b" belongs to "-f" even if the positional is still empty; the other
            // kinds stop after one.
            while (j < args.size() && j != double_dash && !classify(j).is_option) {
                values.push_back(args[j]);
                ++j;
                if (spec.nargs != ArgNargs::ONE_OR_MORE) break;
            }
            next = j;
        }
        // A joined value is always present, even if empty, so this concerns only options followed
        // by no usable token. For OPTIONAL that is allowed.
        if (values.empty()) {
            switch (spec.nargs) {
                case ArgNargs::ONE: error(fmt::format("argument {}: expected one argument", action_name(spec)));
                case ArgNargs::EXACTLY_ONE: error(fmt::format("argument {}: expected 1 argument", action_name(spec)));
                case ArgNargs::ONE_OR_MORE:
                    error(fmt::format("argument {}: expected at least one argument", action_name(spec)));
                case ArgNargs::OPTIONAL: break;
            }
        }
        ArgValue value;
        // The option was given without a value, so const_value stands in. A string is converted
        // and checked as if it had been typed; any other kind is taken as it is.
        if (spec.nargs == ArgNargs::OPTIONAL && values.empty()) {
            value = spec.const_value;
            if (value.is_string()) {
                value = convert(spec, value.get<std::string>());
                check_choice(spec, value);
            }
        } else if (spec.nargs == ArgNargs::ONE || spec.nargs == ArgNargs::OPTIONAL) {
            value = convert(spec, values[0]);
            check_choice(spec, value);
        } else {
            // EXACTLY_ONE and ONE_OR_MORE both store a list, so with EXACTLY_ONE the value "x" is
            // stored as ["x"], unlike ONE, which stores it bare.
            value = ArgValue::array();
            for (const auto& v : values) {
                ArgValue c = convert(spec, v);
                check_choice(spec, c);
                value.push_back(c);
            }
        }
        if (spec.action == ArgAction::APPEND) {
            // A default that is a list is extended; anything else, such as null, is replaced by a
            // new list. With ONE_OR_MORE each use adds a list of its own: "-f a b -f c" gives
            // [['a', 'b'], ['c']].
            ArgValue& slot = ns[spec.dest];
            if (!slot.is_array()) slot = ArgValue::array();
            slot.push_back(value);
        } else {
            // When an option is repeated, the last value wins.
            ns[spec.dest] = value;
        }
        i = next;
    }

    std::vector<std::string> missing;
    // Missing arguments are collected first so that one message names them all.
    for (const auto& a : actions_) {
        if (seen.count(&a) || a.dest.empty()) continue;
        if (a.required) {
            missing.push_back(action_name(a));
        } else if (a.takes_value() && a.default_value.is_string() && a.type) {
            // A default written as text is converted only when the argument was not given, so a
            // bad one does not disturb a parse that supplies the value. It is not checked against
            // the choices.
            ns[a.dest] = convert(a, a.default_value.get<std::string>());
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (std::size_t k = 0; k < missing.size(); ++k) names += (k ? ", " : "") + missing[k];
        error("the following arguments are required: " + names);
    }
    return {ns, extras};
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
    auto [ns, extras] = parse_known_args(args);
    if (!extras.empty()) {
        std::string s;
        for (std::size_t k = 0; k < extras.size(); ++k) s += (k ? " " : "") + extras[k];
        error("unrecognized arguments: " + s);
    }
    return ns;
}

int ArgumentParser::text_width() const {
    // A configured width is used as it is; only a measured one is reduced by 2, so 80 columns give
    // 78.
    if (settings_.width > 0) return settings_.width;
    // As Python's shutil.get_terminal_size: COLUMNS, else the terminal of standard output,
    // else 80 columns.
    int columns = 0;
    // atoi gives 0 for text that is not a number, which leads on to asking the terminal.
    if (const char* c = std::getenv("COLUMNS")) columns = std::atoi(c);
    if (columns <= 0) {
        struct winsize ws {};
        // The call fails when standard output is not a terminal, for example a pipe; the 80
        // columns then apply.
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    }
    if (columns <= 0) columns = 80;
    return columns - 2;
}

// An explicit metavar comes first, then the choices as "{a,b}", then the dest, which is put in
// capitals for options: out_dir becomes OUT_DIR.
std::string ArgumentParser::metavar_of(const ArgSpec& spec) const {
    if (spec.metavar) return *spec.metavar;
    if (!spec.choices.empty()) {
        std::string s = "{";
        for (std::size_t i = 0; i < spec.choices.size(); ++i) s += (i ? "," : "") + py_str(spec.choices[i]);
        return s + "}";
    }
    if (spec.is_positional()) return spec.dest;
    std::string up = spec.dest;
    // std::toupper is undefined for negative values, which a plain char may hold.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

std::string ArgumentParser::format_args(const ArgSpec& spec, const std::string&) const {
    const std::string m = metavar_of(spec);
    switch (spec.nargs) {
        case ArgNargs::ONE:
        case ArgNargs::EXACTLY_ONE: return m;
        case ArgNargs::OPTIONAL: return "[" + m + "]";
        case ArgNargs::ONE_OR_MORE: return m + " [" + m + " ...]";
    }
    return m;
}

// The header in the help list repeats the value after each name, as in "-o OUT, --out OUT".
std::string ArgumentParser::invocation(const ArgSpec& spec) const {
    if (spec.is_positional()) return metavar_of(spec);
    std::string out;
    const bool value = spec.takes_value();
    const std::string args = value ? format_args(spec, "") : std::string();
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
        if (i) out += ", ";
        out += spec.names[i];
        if (value) out += " " + args;
    }
    return out;
}

// Usage shows the first name only. The brackets mark an option as not required, and they also keep
// the part in one piece when format_usage wraps.
std::string ArgumentParser::usage_part(const ArgSpec& spec) const {
    if (spec.is_positional()) return format_args(spec, "");
    std::string part = spec.names[0];
    if (spec.takes_value()) part += " " + format_args(spec, "");
    if (!spec.required) part = "[" + part + "]";
    return part;
}

// Replaces "%%" and the known "%(name)s" forms; anything else, unknown names included, is copied
// unchanged. With a null spec only prog is known.
std::string ArgumentParser::expand(const std::string& text, const ArgSpec* spec) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '(') {
            const auto close = text.find(")s", i);
            if (close != std::string::npos) {
                const std::string name = text.substr(i + 2, close - i - 2);
                if (name == "prog") {
                    out += settings_.prog;
                    // Moves to the "s" of ")s"; the loop's increment then steps past it.
                    i = close + 1;
                    continue;
                }
                if (spec && name == "default") {
                    out += py_str(spec->default_value);
                    i = close + 1;
                    continue;
                }
                if (spec && name == "dest") {
                    out += spec->dest;
                    i = close + 1;
                    continue;
                }
                if (spec && name == "metavar") {
                    out += spec->metavar ? *spec->metavar : "None";
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

// Puts everything on one line if it fits the width, otherwise breaks it between parts, with
// options and positionals starting lines of their own.
std::string ArgumentParser::format_usage() const {
    const std::string prefix = "usage: ";
    const std::string& prog = settings_.prog;
    std::vector<std::string> opt_usage, pos_usage;
    for (const auto& g : groups_) (void)g;
    // Usage lists the options in the order they were added, then the positionals.
    for (const auto& a : actions_) {
        if (a.suppress_help) continue;
        (a.is_positional() ? pos_usage : opt_usage).push_back(usage_part(a));
    }
    // A part that starts with a bracket stays whole. Others are split at blanks, so "FILE [FILE
    // ...]" becomes "FILE", "[FILE" and "...]", between which a line may break.
    auto parts_of = [](const std::vector<std::string>& usages) {
        std::vector<std::string> parts;
        for (const auto& u : usages) {
            if (!u.empty() && (u[0] == '[' || u[0] == '(')) {
                parts.push_back(u);
            } else {
                std::istringstream in(u);
                std::string w;
                while (in >> w) parts.push_back(w);
            }
        }
        return parts;
    };
    std::string all;
    for (const auto& u : opt_usage) all += (all.empty() ? "" : " ") + u;
    for (const auto& u : pos_usage) all += (all.empty() ? "" : " ") + u;
    std::string usage = all.empty() ? prog : prog + " " + all;
    const std::size_t width = static_cast<std::size_t>(text_width());
    if (prefix.size() + usage.size() > width) {
        const auto opt_parts = parts_of(opt_usage);
        const auto pos_parts = parts_of(pos_usage);
        auto get_lines = [&](std::vector<std::string> parts, const std::string& indent,
                             const std::string* pre) {
            std::vector<std::string> lines;
            std::vector<std::string> line;
            // Starts one short because each part is counted with a blank before it, which the
            // first part does not have: for "usage: " and "tool" that is 6 + 1 + 4 = 11, the true
            // length.
            std::size_t line_len = pre ? pre->size() - 1 : indent.size() - 1;
            auto flush = [&] {
                std::string s = indent;
                for (std::size_t k = 0; k < line.size(); ++k) s += (k ? " " : "") + line[k];
                lines.push_back(s);
            };
            for (const auto& part : parts) {
                // A part wider than the line still gets a line to itself; without the second test
                // an empty line would be written before it.
                if (line_len + 1 + part.size() > width && !line.empty()) {
                    flush();
                    line.clear();
                    line_len = indent.size() - 1;
                }
                line.push_back(part);
                line_len += part.size() + 1;
            }
            if (!line.empty()) flush();
            // The first line follows "usage: ", which the return statement adds, so its indent is
            // cut off again.
            if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
            return lines;
        };
        std::vector<std::string> lines;
        // Later lines are aligned behind the program name only while that leaves enough room: at a
        // width of 78, "usage: " and the name may take up to 58 columns.
        if (prefix.size() + prog.size() <= 0.75 * static_cast<double>(width)) {
            const std::string indent(prefix.size() + prog.size() + 1, ' ');
            if (!opt_parts.empty()) {
                std::vector<std::string> first{prog};
                first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                lines = get_lines(first, indent, &prefix);
                auto more = get_lines(pos_parts, indent, nullptr);
                lines.insert(lines.end(), more.begin(), more.end());
            } else if (!pos_parts.empty()) {
                std::vector<std::string> first{prog};
                first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                lines = get_lines(first, indent, &prefix);
            } else {
                lines = {prog};
            }
        } else {
            const std::string indent(prefix.size(), ' ');
            std::vector<std::string> parts = opt_parts;
            parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
            lines = get_lines(parts, indent, nullptr);
            // If all parts fit on one line below the program name they stay together; otherwise
            // options and positionals are laid out again separately.
            if (lines.size() > 1) {
                lines = get_lines(opt_parts, indent, nullptr);
                auto more = get_lines(pos_parts, indent, nullptr);
                lines.insert(lines.end(), more.begin(), more.end());
            }
            lines.insert(lines.begin(), prog);
        }
        usage.clear();
        for (std::size_t k = 0; k < lines.size(); ++k) usage += (k ? "\n" : "") + lines[k];
    }
    return prefix + usage + "\n";
}

std::string ArgumentParser::format_help() const {
    const std::size_t width = static_cast<std::size_t>(text_width());
    std::size_t max_len = 0;
    for (const auto& g : groups_)
        for (std::size_t idx : g.actions) {
            const ArgSpec& a = actions_[idx];
            if (a.suppress_help) continue;
            max_len = std::max(max_len, invocation(a).size() + kIndent);
        }
    // At a width of 78 this gives 24, at 40 it gives 20.
    const std::size_t max_help_position = std::min<std::size_t>(kMaxHelpPosition, std::max<std::size_t>(width - 20, 4));
    const std::size_t help_position = std::min(max_len + 2, max_help_position);
    // The room for a header, without the indent before it and the two blanks after it. If the
    // longest header has 10 characters, max_len is 12, the help starts at column 14 and 10 remain
    // here.
    const std::size_t action_width = help_position - kIndent - 2;

    std::string out = format_usage() + "\n";
    auto raw_text = [&](const std::string& text) {
        std::string t = text;
        if (t.find("%(prog)") != std::string::npos) t = expand(t, nullptr);
        return t + "\n\n";
    };
    if (!settings_.description.empty()) out += raw_text(settings_.description);
    for (const auto& g : groups_) {
        std::string items;
        for (std::size_t idx : g.actions) {
            const ArgSpec& a = actions_[idx];
            if (a.suppress_help) continue;
            const std::string header = invocation(a);
            const std::string pad(kIndent, ' ');
            const bool has_help = a.help && !a.help->empty();
            std::size_t indent_first = 0;
            if (!has_help) {
                items += pad + header + "\n";
                continue;
            }
            if (header.size() <= action_width) {
                items += pad + header + std::string(action_width - header.size(), ' ') + "  ";
            } else {
                items += pad + header + "\n";
                indent_first = help_position;
            }
            // Help text is broken only at its own line breaks, not wrapped to the width; its
            // further lines are indented to the help column.
            const auto lines = split_lines(expand(*a.help, &a));
            items += std::string(indent_first, ' ') + (lines.empty() ? "" : lines[0]) + "\n";
            for (std::size_t k = 1; k < lines.size(); ++k) items += std::string(help_position, ' ') + lines[k] + "\n";
        }
        // A group with no visible arguments leaves out its title too.
        if (items.empty()) continue;
        out += "\n";
        if (!g.title.empty()) out += g.title + ":\n";
        out += items + "\n";
    }
    if (!settings_.epilog.empty()) out += raw_text(settings_.epilog);
    // The pieces above add blank lines freely and rely on this call to reduce them to one between
    // sections.
    return collapse_and_strip(out);
}

}  // namespace corvane
