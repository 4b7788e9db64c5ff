#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>

#include "cli/cli_args.hpp"
#include "core/exceptions.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool is_number(const std::string& s) {
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(s, re);
}

// The option given alone or with its value joined by "=".
bool has_option(const std::vector<std::string>& args, const std::string& option) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& w) {
        return w == option || (w.size() > option.size() && starts_with(w, option) && w[option.size()] == '=');
    });
}

bool is_command_word(const std::string& w) {
    return std::find(STR_CMD_FUNCS.begin(), STR_CMD_FUNCS.end(), w) != STR_CMD_FUNCS.end() ||
           std::find(STR_CMD_FUNCS_SPECIFIC.begin(), STR_CMD_FUNCS_SPECIFIC.end(), w) != STR_CMD_FUNCS_SPECIFIC.end();
}
}  // namespace

PrimaryArgs primary_raw_parser(const std::vector<std::string>& v) {
    PrimaryArgs out;
    if (v.size() <= 1) {
        out.help = true;
        out.argv = v;
        return out;
    }
    std::vector<std::string> a = v;
    const bool own_word = v.size() > 2 && !starts_with(v[1], "-") && starts_with(v[2], "-");
    for (auto& w : a)
        if (w == "--batches" || starts_with(w, "--batches=")) {
            w = "--batch-size" + w.substr(9);
            break;
        }
    if (ascii_lower(a[1]) == "analyse") a[1] = "analyze";
    if (is_command_word(ascii_lower(a[1]))) {
        a[1] = ascii_lower(a[1]);
    } else if (!own_word) {
        a.insert(a.begin() + 1, "analyze");
        out.command_inserted = true;
    }
    if (std::find(STR_CMD_FUNCS_SPECIFIC.begin(), STR_CMD_FUNCS_SPECIFIC.end(), ascii_lower(a[1])) !=
        STR_CMD_FUNCS_SPECIFIC.end())
        out.required_args = false;
    // "--target NAME" and "--target=NAME" alike: the last of either form decides.
    for (std::size_t i = a.size(); i-- > 0;) {
        if (starts_with(a[i], "--target=")) {
            out.target = ascii_lower(a[i].substr(9));
            break;
        }
        if (a[i] != "--target") continue;
        if (i > 0 && i + 1 < a.size() && !starts_with(ascii_lower(a[i + 1]), "-")) out.target = ascii_lower(a[i + 1]);
        break;
    }
    out.typed_target = out.target;
    if (!out.target.ends_with("npu") && has_option(a, "--qv-kwarn")) {
        out.target += "npu";
        out.completing_options.push_back("--qv-kwarn");
    }
    if (!out.target.ends_with("txu") && has_option(a, "--txu")) {
        out.target += "txu";
        out.completing_options.push_back("--txu");
    }
    out.argv = std::move(a);
    return out;
}

std::vector<std::string> get_unparsed_from(std::vector<std::string>& argv, const nlohmann::ordered_json& def_options) {
    std::vector<std::string> unparsed;
    struct Taken {
        std::size_t at;
        std::size_t count;  // 2: option and value; 1: "--option=value"
    };
    std::vector<Taken> taken;
    for (std::size_t k = 0; k < argv.size(); ++k) {
        const std::string& arg = argv[k];
        if (!starts_with(arg, "-")) continue;
        if (!taken.empty() && taken.back().count == 2 && taken.back().at + 1 == k) continue;  // a value
        const std::size_t eq = arg.find('=');
        const std::string option = arg.substr(0, eq);
        const std::string name = starts_with(option, "--") ? option.substr(2) : option.substr(1);
        if (name.find('.') == std::string::npos) continue;
        if (!starts_with(option, "--optimize.")) {
            const nlohmann::ordered_json* level = &def_options;
            bool found = true;
            std::size_t start = 0;
            while (true) {
                const std::size_t dot = name.find('.', start);
                const std::string piece = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
                if (!level->is_object() || !level->contains(piece)) {
                    found = false;
                    break;
                }
                level = &(*level)[piece];
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            if (!found) continue;
        }
        if (eq != std::string::npos) {
            unparsed.push_back(option);
            unparsed.push_back(arg.substr(eq + 1));
            taken.push_back({k, 1});
            continue;
        }
        if (k + 1 >= argv.size() || (starts_with(argv[k + 1], "-") && !is_number(argv[k + 1])))
            throw CliArgumentError(fmt::format("{} requires a value", arg));
        unparsed.push_back(arg);
        unparsed.push_back(argv[k + 1]);
        taken.push_back({k, 2});
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(it->at),
                   argv.begin() + static_cast<std::ptrdiff_t>(it->at + it->count));
    return unparsed;
}

}  // namespace corvane
