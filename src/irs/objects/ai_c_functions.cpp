#include "irs/objects/ai_c_functions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <cctype>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

// The text with comments, string and character literals and preprocessor lines blanked out,
// so that only code is scanned.
std::string code_only(const std::string& text) {
    std::string out(text.size(), ' ');
    std::size_t i = 0;
    bool line_start = true;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            out[i++] = '\n';
            line_start = true;
            continue;
        }
        if (line_start && c == '#') {  // a directive, with its continuation lines
            while (i < text.size() && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') i += 2;
                else ++i;
            }
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r') line_start = false;
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
                if (text[i] == '\n') out[i] = '\n';
                ++i;
            }
            i += 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        out[i] = c;
        ++i;
    }
    return out;
}

std::string squeeze_blanks(const std::string& s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool matches_any(const std::string& name, const std::optional<std::vector<std::string>>& matches) {
    if (!matches) return true;
    return std::any_of(matches->begin(), matches->end(),
                       [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
}

}  // namespace

std::vector<CFunction> AICFunctions::parse_c_file(const std::string& path,
                                                  const std::optional<std::vector<std::string>>& matches) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileNotFoundError(fmt::format("{}: cannot read the C file", path));
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string code = code_only(buf.str());

    // A definition at file scope: a return type, a name, a parameter list without parentheses
    // and a body. One pass over the text: a regular expression here recursed once per character
    // of a match and overflowed the stack on long runs of words.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    const auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    static const std::vector<std::string> keywords{"if", "for", "while", "switch", "return", "sizeof"};
    std::vector<CFunction> found;
    int depth = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '{' || c == '}') {
            depth += c == '{' ? 1 : -1;
            continue;
        }
        if (c != '(' || depth != 0) continue;
        std::size_t name_end = i;
        while (name_end > 0 && blank(code[name_end - 1])) --name_end;
        std::size_t name_begin = name_end;
        while (name_begin > 0 && ident(code[name_begin - 1])) --name_begin;
        if (name_begin == name_end || std::isdigit(static_cast<unsigned char>(code[name_begin]))) continue;
        const std::size_t close = code.find_first_of("()", i + 1);
        if (close == std::string::npos || code[close] != ')') continue;
        std::size_t body = close + 1;
        while (body < code.size() && blank(code[body])) ++body;
        if (body >= code.size() || code[body] != '{') continue;
        // The return type: words, blanks and stars back to the last other character, from its
        // first word on, ending in a blank or a star before the name.
        if (name_begin == 0 || !(blank(code[name_begin - 1]) || code[name_begin - 1] == '*')) continue;
        std::size_t ret_begin = name_begin;
        while (ret_begin > 0 && (ident(code[ret_begin - 1]) || blank(code[ret_begin - 1]) || code[ret_begin - 1] == '*'))
            --ret_begin;
        while (ret_begin < name_begin && !(std::isalpha(static_cast<unsigned char>(code[ret_begin])) || code[ret_begin] == '_'))
            ++ret_begin;
        if (ret_begin >= name_begin) continue;
        const std::string name = code.substr(name_begin, name_end - name_begin);
        if (std::find(keywords.begin(), keywords.end(), name) != keywords.end()) continue;
        if (!matches_any(name, matches)) continue;
        CFunction f{name,
                    squeeze_blanks(code.substr(ret_begin, name_begin - ret_begin) + " " + name + "(" +
                                   code.substr(i + 1, close - i - 1) + ")"),
                    path};
        const bool known = std::any_of(functions_.begin(), functions_.end(),
                                       [&](const CFunction& g) { return g.name == f.name && g.source == f.source; });
        if (!known) functions_.push_back(f);
        found.push_back(std::move(f));
    }
    if (std::find(c_files_.begin(), c_files_.end(), path) == c_files_.end()) c_files_.push_back(path);
    return found;
}

std::vector<nlohmann::ordered_json> AICFunctions::get_c_files() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& f : c_files_) out.push_back(nlohmann::ordered_json{{"name", f}});
    return out;
}

void AICFunctions::function_add(const std::string& func_name, const std::optional<std::string>& func_signature) {
    for (auto& f : functions_)
        if (f.name == func_name && f.source == LAYERS) {
            if (func_signature) f.signature = *func_signature;
            return;
        }
    functions_.push_back(CFunction{func_name, func_signature.value_or(""), LAYERS});
}

std::optional<CFunction> AICFunctions::function_get(const std::string& func_name) const {
    const CFunction* layer_entry = nullptr;
    for (const auto& f : functions_) {
        if (f.name != func_name) continue;
        if (f.source != LAYERS) return f;
        layer_entry = &f;
    }
    if (layer_entry) return *layer_entry;
    return std::nullopt;
}

std::vector<std::string> AICFunctions::render(const std::optional<std::vector<std::string>>& matches,
                                              const std::optional<std::vector<std::string>>& from_files,
                                              bool from_only) const {
    auto in_sources = [&](const std::string& source) {
        return !from_files || std::find(from_files->begin(), from_files->end(), source) != from_files->end();
    };
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& f : functions_) {
        if (!in_sources(f.source) || !matches_any(f.name, matches)) continue;
        if (std::find(seen.begin(), seen.end(), f.name) != seen.end()) continue;
        if (from_only && std::any_of(functions_.begin(), functions_.end(), [&](const CFunction& g) {
                return g.name == f.name && !in_sources(g.source);
            }))
            continue;
        seen.push_back(f.name);
        out.push_back(f.signature.empty() ? f.name : f.signature + ";");
    }
    return out;
}

}  // namespace corvane
