#include "irs/base/general_utilities.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane::gu {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::current_path();
    return exe.parent_path();
}

namespace {
std::optional<fs::path>& root_slot() {
    static std::optional<fs::path> root;
    return root;
}
bool executed_from_script = false;
}  // namespace

const fs::path& installation_root() {
    auto& slot = root_slot();
    if (!slot) {
        if (const char* env = std::getenv("CORVANE_INSTALL_ROOT"); env && *env) {
            slot = fs::path(env);
        } else {
            const fs::path dir = executable_dir();
            std::error_code ec;
            const fs::path installed = (dir / ".." / "share" / "corvane").lexically_normal();
            if (fs::exists(dir / "targets", ec))
                slot = dir;
            else if (fs::exists(installed / "targets", ec))
                slot = installed;
            else
                slot = dir;
        }
    }
    return *slot;
}

void set_installation_root(const fs::path& root) { root_slot() = root; }

std::string look_for_path(std::string_view relative) {
    return (installation_root() / fs::path(std::string(relative))).string();
}

json load_json(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw OSError(fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)));
    std::stringstream buffer;
    buffer << in.rdbuf();
    try {
        return json::parse(buffer.str());
    } catch (const json::parse_error& e) {
        throw ValueError(fmt::format("invalid JSON in '{}': {}", path.string(), e.what()));
    }
}

json recursive_update(json base, const json& overlay) {
    if (!base.is_object() || !overlay.is_object()) return overlay;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        if (it.value().is_object() && base.contains(it.key()) && base[it.key()].is_object())
            base[it.key()] = recursive_update(base[it.key()], it.value());
        else
            base[it.key()] = it.value();
    }
    return base;
}

std::string normalize_path(std::string_view path) {
    std::string text(path);
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        if (const char* home = std::getenv("HOME")) text = std::string(home) + text.substr(1);
    }
    fs::path p(text);
    if (text.empty()) p = ".";
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
    std::string out = abs.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool is_executed_from_script() { return executed_from_script; }
void set_executed_from_script(bool value) { executed_from_script = value; }

}  // namespace corvane::gu
