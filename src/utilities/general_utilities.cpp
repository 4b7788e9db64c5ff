#include "utilities/general_utilities.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/md5.hpp"
#include "utilities/streamed_file.hpp"
#include "utilities/py_format.hpp"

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

std::string size_to_str(long long n_bytes, bool short_form) {
    const bool neg = n_bytes < 0;
    const unsigned long long mag =
        neg ? 0ULL - static_cast<unsigned long long>(n_bytes) : static_cast<unsigned long long>(n_bytes);
    const std::string sign = neg ? "-" : "";
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (mag < 1024ULL) return fmt::format("{}{} B", sign, mag);
    double v = static_cast<double>(mag) / 1024.0;
    std::size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    const std::string short_text = fmt::format("{}{:.2f} {}", sign, v, units[u]);
    if (short_form) return short_text;
    return fmt::format("{}{} B ({})", sign, py::format_int(static_cast<std::int64_t>(mag), ",d"), short_text);
}

void save_to_json(const json& obj, const fs::path& path, int indent) {
    std::string text;
    try {
        text = obj.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        throw OSError(fmt::format("cannot write '{}': {}", path.string(), e.what()));
    }
    text += "\n";
    write_file_atomically(path, text);
}

namespace {
// The outputs of the running command under its output folder, in the order it made them: what a
// failed command takes back so that the folder is left as it was found.
struct OutputJournal {
    struct Entry {
        fs::path path;
        fs::path backup;  // the replaced file, kept beside it until the command ends; empty: created
        bool folder = false;
        bool whole = false;  // a folder the command builds anew: removed with what it holds
    };
    bool active = false;
    std::vector<fs::path> roots;  // the output folder, then the workspace when there is one
    std::vector<Entry> entries;
    std::set<std::string> seen;
    std::vector<fs::path> kept;  // written files left in place on failure
};
OutputJournal& journal() {
    static OutputJournal j;
    return j;
}
bool journaled(const fs::path& path) {
    const OutputJournal& j = journal();
    if (!j.active) return false;
    const fs::path abs = fs::absolute(path).lexically_normal();
    for (const fs::path& root : j.roots) {
        const fs::path rel = abs.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
}
fs::path transaction_root(const fs::path& root) {
    const fs::path abs = fs::absolute(root).lexically_normal();
    return abs.has_filename() ? abs : abs.parent_path();
}
}  // namespace

void begin_output_transaction(const fs::path& root) {
    OutputJournal& j = journal();
    j = OutputJournal{};
    j.active = true;
    j.roots = {transaction_root(root)};
}

void add_output_transaction_root(const fs::path& root) {
    OutputJournal& j = journal();
    if (j.active) j.roots.push_back(transaction_root(root));
}

void end_output_transaction(bool keep) {
    OutputJournal& j = journal();
    if (!j.active) return;
    std::error_code ignored;
    std::vector<std::pair<fs::path, std::string>> kept;
    if (!keep)
        for (const fs::path& k : j.kept) {
            std::ifstream in(k, std::ios::binary);
            if (!in) continue;
            std::ostringstream text;
            text << in.rdbuf();
            kept.emplace_back(k, text.str());
        }
    for (auto e = j.entries.rbegin(); e != j.entries.rend(); ++e) {
        const bool left = !keep && !e->folder && e->backup.empty() &&
                          std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == fs::absolute(e->path).lexically_normal(); });
        if (left) continue;
        if (keep) {
            if (e->whole && !e->backup.empty()) fs::remove_all(e->backup, ignored);
            else if (!e->backup.empty()) fs::remove(e->backup, ignored);
        } else if (e->whole) {
            // What the command built there goes (the builds it ran wrote in it too); the folder
            // it set aside comes back.
            fs::remove_all(e->path, ignored);
            if (!e->backup.empty()) fs::rename(e->backup, e->path, ignored);
        } else if (e->folder) {
            fs::remove(e->path, ignored);  // only when empty: nothing of the user's goes
        } else if (!e->backup.empty()) {
            fs::rename(e->backup, e->path, ignored);
        } else {
            fs::remove(e->path, ignored);
        }
    }
    // A kept file inside a folder that was built anew comes back beside what the rollback restored.
    for (const auto& [path, text] : kept) {
        if (fs::exists(fs::symlink_status(path, ignored))) continue;
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    j = OutputJournal{};
}

void keep_when_failed(const fs::path& path) {
    OutputJournal& j = journal();
    if (j.active) j.kept.push_back(fs::absolute(path).lexically_normal());
}

void journal_missing_folders(const fs::path& dir) {
    OutputJournal& j = journal();
    if (!journaled(dir)) return;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::absolute(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto m = missing.rbegin(); m != missing.rend(); ++m)
        if (j.seen.insert(m->string()).second) j.entries.push_back({*m, {}, true});
}

bool rebuild_folder(const fs::path& path) {
    OutputJournal& j = journal();
    std::error_code ec;
    const std::string key = fs::absolute(path).lexically_normal().string();
    if (!journaled(path)) return false;
    if (j.seen.contains(key)) return true;  // made by this command: already taken back on failure
    fs::path backup;
    if (fs::exists(fs::symlink_status(path, ec))) {
        backup = path.parent_path() / fmt::format(".{}.orig{}", path.filename().string(), ::getpid());
        fs::remove_all(backup, ec);
        fs::rename(path, backup, ec);
        if (ec) return false;
    } else {
        journal_missing_folders(path.parent_path());
    }
    j.seen.insert(key);
    j.entries.push_back({path, backup, true, true});
    return true;
}

void copy_file_into_place(const fs::path& from, const fs::path& to) {
    const fs::path tmp = to.parent_path() / fmt::format(".{}.tmp{}", to.filename().string(), ::getpid());
    std::error_code ec;
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) ec = rename_into_place(tmp, to);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw OSError(fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message()));
    }
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    write_file_atomically(path, [&](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void write_file_atomically(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp{}", path.filename().string(), ::getpid());
    const auto fail = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return OSError(fmt::format("cannot write {}: {}", path.string(), reason));
    };
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw fail(std::strerror(errno ? errno : EIO));
        try {
            write(out);
        } catch (...) {
            out.close();
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw;
        }
        out.flush();
        if (!out) {
            const int err = errno;
            out.close();
            throw fail(std::strerror(err ? err : EIO));
        }
    }
    const std::error_code ec = rename_into_place(tmp, path);
    if (ec) throw fail(ec.message());
}

namespace {
// Records `path`, about to be written by the running command, the first time it is met: a file
// there is moved aside (kept until the command has succeeded) and its backup returned; an absent
// one is recorded as made by the command.
fs::path record_file(const fs::path& path) {
    std::error_code ec;
    fs::path backup;
    if (journaled(path) && journal().seen.insert(fs::absolute(path).lexically_normal().string()).second) {
        if (fs::is_regular_file(path, ec)) {
            backup = path.parent_path() / fmt::format(".{}.orig{}", path.filename().string(), ::getpid());
            fs::rename(path, backup, ec);
            if (ec) backup.clear();
            else journal().entries.push_back({path, backup, false});
        } else if (!fs::exists(path, ec)) {
            journal().entries.push_back({path, {}, false});
        }
    }
    return backup;
}
}  // namespace

void journal_file(const fs::path& path) { record_file(path); }

std::error_code rename_into_place(const fs::path& tmp, const fs::path& path) {
    std::error_code ec;
    const fs::path backup = record_file(path);
    fs::rename(tmp, path, ec);
    if (ec && !backup.empty()) {
        std::error_code ignored;
        fs::rename(backup, path, ignored);
        journal().entries.pop_back();
    }
    return ec;
}

void create_directory(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    if (fs::exists(path, ec))
        throw OSError(fmt::format("cannot create the folder '{}': a file of that name exists", path.string()));
    journal_missing_folders(path);
    fs::create_directories(path, ec);
    if (ec) throw OSError(fmt::format("cannot create the folder '{}': {}", path.string(), ec.message()));
}

namespace {
std::string& fixed_timestamp() {
    static std::string stamp;
    return stamp;
}
}  // namespace

std::string generate_timestamp() {
    if (!fixed_timestamp().empty()) return fixed_timestamp();
    std::tm when{};
    char buf[32];
    // A reproducible build fixes the time stamp of every output with SOURCE_DATE_EPOCH (seconds
    // since 1970, shown in UTC); a malformed value is an error, not a silent fall back to the clock.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        const std::string text = epoch;
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        const std::time_t t = static_cast<std::time_t>(seconds);
        if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || !gmtime_r(&t, &when))
            throw ValueError(fmt::format("SOURCE_DATE_EPOCH '{}' is not a number of seconds since 1970", text));
    } else {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &when);
    }
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &when);
    return buf;
}

void set_fixed_timestamp(std::string stamp) { fixed_timestamp() = std::move(stamp); }

long long pad_activations_size(long long max_offset, long long activations_alignment,
                               long long data_alignment) {
    if (max_offset < 0) throw ValueError(fmt::format("negative buffer offset: {}", max_offset));
    auto up = [](long long v, long long a) { return a < 2 ? v : (v + a - 1) / a * a; };
    return up(up(max_offset, activations_alignment), data_alignment);
}

json get_model_desc(const std::vector<std::string>& files) {
    json desc = get_model_desc_unsigned(files);
    if (const auto signature = model_file_signature(files.front())) desc["signature"] = *signature;
    return desc;
}

json get_model_desc_unsigned(const std::vector<std::string>& files) {
    if (files.empty() || files.front().empty()) throw ValueError("no model file given");
    const fs::path model(files.front());
    json desc = json::object();
    desc["name"] = model.stem().string();
    json list = json::array();
    for (const auto& f : files)
        if (!f.empty()) list.push_back(f);
    desc["files"] = std::move(list);
    std::string ext = model.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    desc["type"] = ext;
    return desc;
}

std::optional<std::string> model_file_signature(const std::string& file) {
    // The model file's fingerprint, which the reports carry; a path that cannot be read (the
    // importer reports that itself) gets none, nor does a file past the 2 GiB every importer
    // refuses (reading it would take seconds). Read block by block, not held in memory.
    const fs::path model(file);
    std::error_code ec;
    const auto size = fs::file_size(model, ec);
    std::ifstream in(model, std::ios::binary);
    if (in && !ec && size < (std::uintmax_t{1} << 31)) {
        Md5 md5;
        std::vector<char> block(std::size_t{1} << 20);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
            md5.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        if (!in.bad()) return md5.hex();
    }
    return std::nullopt;
}

bool is_executed_from_script() { return executed_from_script; }
void set_executed_from_script(bool value) { executed_from_script = value; }

std::string get_project_copyright() {
    return "Copyright (c) 2026 the Corvane Core authors. All rights reserved.";
}

std::string get_current_date() { return generate_timestamp(); }

std::int64_t align_size(std::int64_t value, std::int64_t alignment) {
    if (alignment < 1) return value;
    const std::int64_t rem = value % alignment;
    if (rem == 0) return value;
    return value >= 0 ? value + (alignment - rem) : value - rem;
}

std::int64_t pad_buffers_byte_size(const nlohmann::ordered_json& io_records) {
    std::int64_t total = 0;
    for (const auto& rec : io_records) {
        if (rec.is_null()) continue;
        for (const char* key : {"array_byte_size", "alignment"})
            if (!rec.is_object() || !rec.contains(key))
                throw KeyError(fmt::format("'{}' missing in an I/O buffer record", key));
        total += align_size(rec.at("array_byte_size").get<std::int64_t>(), rec.at("alignment").get<std::int64_t>());
    }
    return total;
}

}  // namespace corvane::gu
