// The results of child runs that the two test suites both make with the same bytes (a program built
// from the same generated sources, run on the emulated board), kept in the folder CORVANE_TEST_CACHE
// names, so that the second suite reads what the first one ran. Off when the variable is unset,
// empty, "0" or "off" (any case).
// An entry is found by the SHA-256 of: the program and each tool the run starts, by path, size and
// time stamp (a new version replaces the file; hashing a 30 MB emulator per run would cost more
// than some runs); the arguments; the environment entries the caller sets; each input file by its
// name as given and its bytes. A file that cannot be read means no caching. Only runs that exit 0
// are kept: a failure always runs again and reports afresh. An entry is written to a file of its
// own and renamed into place, so a concurrent reader sees a whole entry or none; an entry that does
// not read back whole is a miss.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "passes/backend/builds/object_cache.hpp"

namespace corvane::testing_support {

// Whether a value of CORVANE_TEST_CACHE turns the cache off. "0" and "off" are no folders: read
// as one, "0" made a cache in a folder ./0 of each run's working folder.
inline bool result_cache_off(const char* value) {
    if (value == nullptr || *value == '\0') return true;
    std::string v(value);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "0" || v == "off";
}

inline std::optional<std::filesystem::path> result_cache_dir() {
    const char* dir = std::getenv("CORVANE_TEST_CACHE");
    if (result_cache_off(dir)) return std::nullopt;
    return std::filesystem::path(dir);
}

// `name` as the shell would find it: itself when it holds a '/', else the first executable file of
// that name on PATH; empty when there is none.
inline std::string find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A file's bytes; nullopt when it cannot be read whole.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

// `bytes` written to a file of their own beside `file`, then renamed over it, so that a concurrent
// reader sees a whole entry or none. Errors are ignored: the cache is an aid, and a lost entry
// only means a run.
inline void write_whole_entry(const std::filesystem::path& file, const std::string& bytes) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) {
            std::filesystem::remove(tmp, ec);
            return;
        }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) std::filesystem::remove(tmp, ec);
}

// One field of a key: its length first, so that no two lists of fields give the same text.
inline void add_key_field(std::string& key, const std::string& field) {
    key += std::to_string(field.size()) + ":" + field + ";";
}

// The key of a run, or nullopt when a tool or an input cannot be read. Relative input names are
// read in `cwd`.
inline std::optional<std::string> result_key(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& tools,
                                             const std::vector<std::filesystem::path>& inputs, const std::string& cwd,
                                             const std::map<std::string, std::string>& env) {
    std::string key = "corvane-test-result-1;";
    std::vector<std::string> all_tools = {program};
    all_tools.insert(all_tools.end(), tools.begin(), tools.end());
    for (const auto& tool : all_tools) {
        std::string file = find_on_path(tool);
        if (file.empty()) return std::nullopt;
        if (file[0] != '/' && !cwd.empty()) file = cwd + "/" + file;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(file, ec);
        if (ec) return std::nullopt;
        add_key_field(key, tool);
        add_key_field(key, canonical.string());
        add_key_field(key, std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec));
    }
    add_key_field(key, std::to_string(args.size()));
    for (const auto& a : args) add_key_field(key, a);
    add_key_field(key, cwd.empty() ? std::string() : std::string("cwd"));
    for (const auto& [name, value] : env) {
        add_key_field(key, name);
        add_key_field(key, value);
    }
    for (const auto& input : inputs) {
        const std::filesystem::path file = input.is_absolute() || cwd.empty() ? input : std::filesystem::path(cwd) / input;
        const auto bytes = read_whole_file(file);
        if (!bytes) return std::nullopt;
        add_key_field(key, input.string());
        add_key_field(key, sha256_hex(*bytes));
    }
    return sha256_hex(key);
}

// An entry: "corvane-test-result-1\n<status>\n<out size>\n<out><err size>\n<err>".
inline std::optional<RunResult> read_result_entry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string magic;
    RunResult r;
    std::size_t out_size = 0, err_size = 0;
    if (!std::getline(in, magic) || magic != "corvane-test-result-1") return std::nullopt;
    if (!(in >> r.status >> out_size) || in.get() != '\n') return std::nullopt;
    r.out.resize(out_size);
    if (!in.read(r.out.data(), static_cast<std::streamsize>(out_size))) return std::nullopt;
    if (!(in >> err_size) || in.get() != '\n') return std::nullopt;
    r.err.resize(err_size);
    if (!in.read(r.err.data(), static_cast<std::streamsize>(err_size))) return std::nullopt;
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return r;
}

inline void write_result_entry(const std::filesystem::path& file, const RunResult& r) {
    write_whole_entry(file, "corvane-test-result-1\n" + std::to_string(r.status) + "\n" + std::to_string(r.out.size()) +
                                "\n" + r.out + std::to_string(r.err.size()) + "\n" + r.err);
}

// run_program through the cache. `tools`: the programs the run starts besides `program` (names found
// on PATH, or paths); `inputs`: every file it reads (relative names in `cwd`). The caller answers for
// these lists being whole, and for the run giving the same output for the same inputs.
inline RunResult cached_run(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& tools, const std::vector<std::filesystem::path>& inputs,
                            const std::string& cwd = {}, const std::map<std::string, std::string>& env = {}) {
    const auto dir = result_cache_dir();
    const auto key = dir ? result_key(program, args, tools, inputs, cwd, env) : std::nullopt;
    if (!key) return run_program(program, args, cwd, env);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / *key;
    if (auto hit = read_result_entry(entry)) return *hit;
    RunResult r = run_program(program, args, cwd, env);
    if (r.status == 0) write_result_entry(entry, r);
    return r;
}

// A Cortex-M4 program (startup_mps2_an386.c, mps2_an386.ld) run on the emulated board by
// tools/runtime_qemu/run_on_qemu.sh within `seconds`: its status, and in `out` what it wrote,
// output and errors in their order (the emulator writes the program's semihosting text to its
// standard error). The board's run depends on the program's bytes alone.
inline RunResult cached_board_run(const std::filesystem::path& elf, int seconds, const std::string& cwd = {}) {
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/runtime_qemu/run_on_qemu.sh";
    return cached_run("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$2\" 2>&1", script, elf.string(), std::to_string(seconds)},
                      {script, "timeout", "qemu-system-arm"}, {elf}, cwd);
}

}  // namespace corvane::testing_support
