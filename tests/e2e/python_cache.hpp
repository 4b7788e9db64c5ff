// The tests' deterministic python3 reference scripts through the tests' result cache
// (e2e/result_cache.hpp): the other suite, or another test, that runs the same script on the same
// inputs reads its output back instead of starting the interpreter with numpy again. The key holds
// the interpreter and the numpy, onnx, h5py and torch packages (by path, size and time stamp of their
// version files: an upgrade replaces them), the script's bytes, the arguments, and each input file
// by its name as given and its bytes. Inputs are named relative to the run's folder so that the key
// does not hold a temporary folder's name (a process id), which would never match the other
// suite's. Only runs that exit 0 are kept.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/result_cache.hpp"

namespace corvane::testing_support {

inline constexpr const char* kTestPython = "/usr/bin/python3";

// The packages' files whose change may change a script's output: each package's version.py, or
// its __init__.py where it has none (Debian's h5py); those absent are left out (a script that
// imports one then fails, and is not kept). torch counts: fixture writers trace models with it.
inline std::vector<std::string> python_package_stamps() {
    std::vector<std::string> stamps;
    for (const char* package : {"numpy", "onnx", "h5py", "torch"}) {
        const std::string dir = std::string("/usr/lib/python3/dist-packages/") + package;
        for (const char* file : {"/version.py", "/__init__.py"})
            if (std::filesystem::exists(dir + file)) {
                stamps.push_back(dir + file);
                break;
            }
    }
    return stamps;
}

// `script` (an absolute path) run by python3 in `cwd` with `args`; `inputs`: every other file it
// reads, named as the script reads them (relative names in `cwd`). The caller answers for that list
// being whole and for the script giving the same output for the same inputs.
inline RunResult cached_python_run(const std::filesystem::path& script,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::filesystem::path>& inputs,
                                   const std::string& cwd) {
    std::vector<std::string> all_args = {script.string()};
    all_args.insert(all_args.end(), args.begin(), args.end());
    std::vector<std::filesystem::path> all_inputs = {script};
    all_inputs.insert(all_inputs.end(), inputs.begin(), inputs.end());
    return cached_run(kTestPython, all_args, python_package_stamps(), all_inputs, cwd);
}

// tools/reference/compare_onnx_runtime.py (MODEL INPUT WORK EXPECTED...) through the result cache:
// its verdict line is all a caller reads (the outputs it leaves in WORK are not kept). The key adds
// node, the ONNX Runtime runner the script starts beside itself, and the runtime package by its
// package.json, as ONNX Runtime's own kept runs do (e2e/cached_onnx_runs.hpp). The files are named
// relative to `cwd`, which must hold them all, so that the key holds no temporary folder's name;
// given a file outside it, the run is made without the cache.
inline RunResult cached_onnx_compare(const std::filesystem::path& model, const std::filesystem::path& input,
                                     const std::filesystem::path& work,
                                     const std::vector<std::filesystem::path>& expected,
                                     const std::filesystem::path& cwd) {
    const std::filesystem::path tools = std::filesystem::path(CORVANE_SOURCE_DIR) / "tools" / "reference";
    const std::filesystem::path script = tools / "compare_onnx_runtime.py";
    std::vector<std::filesystem::path> files = {model, input, work};
    files.insert(files.end(), expected.begin(), expected.end());
    std::vector<std::string> rel;
    bool inside = true;
    for (const auto& f : files) {
        const auto r = f.lexically_relative(cwd);
        inside = inside && !r.empty() && *r.begin() != "..";
        rel.push_back(r.string());
    }
    std::vector<std::string> args = {script.string()};
    if (!inside) {
        for (const auto& f : files) args.push_back(f.string());
        return run_program(kTestPython, args);
    }
    args.insert(args.end(), rel.begin(), rel.end());
    std::vector<std::filesystem::path> inputs = {script, rel[0], rel[1]};
    for (std::size_t k = 3; k < rel.size(); ++k) inputs.emplace_back(rel[k]);
    std::vector<std::string> stamps = python_package_stamps();
    for (const auto& t : {std::string("node"), (tools / "onnx_runner.js").string(),
                          (tools / "node_modules" / "onnxruntime-node" / "package.json").string()})
        stamps.push_back(t);
    return cached_run(kTestPython, args, stamps, inputs, cwd.string());
}

// A fixture writer's whole output folder through the result cache: `script` (an absolute path) run
// as `python3 script OUT ARGS...`, OUT `out_dir`, which must not exist or be empty (else the run
// is made without the cache). The key holds the interpreter and packages as above, every regular
// file of the script's own folder by name and bytes (the helper modules it imports and any data it
// reads there), and `args`; the caller answers for the script reading nothing else. A kept entry
// holds the files and folders it left in OUT, its status, output and errors, OUT's name in the
// output replaced by a mark; a folder whose files hold OUT's name (a path that would point into
// the first run's folder), or that holds anything but files and folders, is not kept.
namespace python_folder_detail {
inline constexpr const char* kMagic = "corvane-test-folder-1";
inline constexpr const char* kMark = "\x01OUT_DIR\x01";

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Every regular file under `root` (a file, or a folder and its subfolders) by its name relative to
// `root` and its bytes' digest, in name order; nullopt when any cannot be read or `root` is
// neither a file nor a folder.
inline std::optional<std::string> tree_digest(const std::filesystem::path& root) {
    std::error_code ec;
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    if (std::filesystem::is_regular_file(root, ec)) {
        files.emplace_back(".", root);
    } else if (std::filesystem::is_directory(root, ec)) {
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::end(it); it.increment(ec))
            if (it->is_regular_file())
                files.emplace_back(it->path().lexically_relative(root).string(), it->path());
        if (ec) return std::nullopt;
    } else {
        return std::nullopt;
    }
    std::sort(files.begin(), files.end());
    std::string text;
    add_key_field(text, std::to_string(files.size()));
    for (const auto& [rel, file] : files) {
        const auto bytes = read_whole_file(file);
        if (!bytes) return std::nullopt;
        add_key_field(text, rel);
        add_key_field(text, sha256_hex(*bytes));
    }
    return text;
}

inline std::optional<std::string> folder_key(const std::filesystem::path& script,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& leading = {},
                                             const std::vector<std::filesystem::path>& reads = {}) {
    std::string key = std::string(kMagic) + ";";
    std::vector<std::string> tools = {kTestPython};
    for (const auto& stamp : python_package_stamps()) tools.push_back(stamp);
    for (const auto& tool : tools) {
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(tool, ec);
        struct stat st {};
        if (ec || ::stat(canonical.c_str(), &st) != 0) return std::nullopt;
        add_key_field(key, canonical.string());
        add_key_field(key, std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
                               "." + std::to_string(st.st_mtim.tv_nsec));
    }
    add_key_field(key, script.filename().string());
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(script.parent_path(), ec))
        if (e.is_regular_file()) files.push_back(e.path());
    if (ec) return std::nullopt;
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const auto bytes = read_whole_file(f);
        if (!bytes) return std::nullopt;
        add_key_field(key, f.filename().string());
        add_key_field(key, sha256_hex(*bytes));
    }
    add_key_field(key, std::to_string(args.size()));
    for (const auto& a : args) add_key_field(key, a);
    // A writer without leading arguments or other inputs keeps the key it had.
    if (!leading.empty() || !reads.empty()) {
        add_key_field(key, std::to_string(leading.size()));
        for (const auto& a : leading) add_key_field(key, a);
        add_key_field(key, std::to_string(reads.size()));
        for (const auto& r : reads) {
            const auto digest = tree_digest(r);
            if (!digest) return std::nullopt;
            add_key_field(key, r.string());
            add_key_field(key, *digest);
        }
    }
    return sha256_hex(key);
}

// One length-led field of an entry: "<size>\n<bytes>".
inline void put(std::string& entry, const std::string& field) {
    entry += std::to_string(field.size()) + "\n" + field;
}
inline std::optional<std::string> take(const std::string& entry, std::size_t& at) {
    const std::size_t nl = entry.find('\n', at);
    if (nl == std::string::npos || nl == at || nl - at > 18) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t k = at; k < nl; ++k) {
        if (entry[k] < '0' || entry[k] > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(entry[k] - '0');
    }
    if (n > entry.size() - nl - 1) return std::nullopt;
    at = nl + 1 + n;
    return entry.substr(nl + 1, n);
}

// The entry of a whole run, or nullopt when the folder cannot be kept.
inline std::optional<std::string> pack(const std::filesystem::path& out_dir, const RunResult& r) {
    const std::string name = out_dir.string();
    if (r.out.find(kMark) != std::string::npos || r.err.find(kMark) != std::string::npos)
        return std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> items;  // folders without bytes
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(out_dir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
        const auto rel = std::filesystem::relative(it->path(), out_dir, ec).string();
        if (ec) return std::nullopt;
        if (it->is_symlink()) return std::nullopt;
        if (it->is_directory()) {
            items.emplace_back(rel, std::nullopt);
        } else if (it->is_regular_file()) {
            auto bytes = read_whole_file(it->path());
            if (!bytes || bytes->find(name) != std::string::npos) return std::nullopt;
            items.emplace_back(rel, std::move(bytes));
        } else {
            return std::nullopt;
        }
    }
    if (ec) return std::nullopt;
    std::sort(items.begin(), items.end());
    std::string entry = std::string(kMagic) + "\n";
    put(entry, std::to_string(r.status));
    put(entry, replaced(r.out, name, kMark));
    put(entry, replaced(r.err, name, kMark));
    put(entry, std::to_string(items.size()));
    for (const auto& [rel, bytes] : items) {
        put(entry, bytes ? "f" : "d");
        put(entry, rel);
        put(entry, bytes ? *bytes : std::string());
    }
    return entry;
}

// Writes a kept entry's folder into `out_dir` and gives its run, or nullopt (`out_dir` left as
// it was, empty) when the entry is not one whole.
inline std::optional<RunResult> unpack(const std::string& entry,
                                       const std::filesystem::path& out_dir) {
    const std::string magic = std::string(kMagic) + "\n";
    if (entry.compare(0, magic.size(), magic) != 0) return std::nullopt;
    std::size_t at = magic.size();
    const auto status = take(entry, at), out = take(entry, at), err = take(entry, at),
               count = take(entry, at);
    if (!status || !out || !err || !count || status->empty() || count->empty() || count->size() > 9)
        return std::nullopt;
    struct Item {
        std::string kind, rel, bytes;
    };
    std::vector<Item> items;
    for (std::size_t n = std::stoul(*count); n > 0; --n) {
        const auto kind = take(entry, at), rel = take(entry, at), bytes = take(entry, at);
        if (!kind || !rel || !bytes || (*kind != "f" && *kind != "d") || rel->empty() ||
            rel->front() == '/' || rel->find("..") != std::string::npos)
            return std::nullopt;
        items.push_back({*kind, *rel, *bytes});
    }
    if (at != entry.size() || status->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    bool whole = !ec;
    for (const Item& item : items) {
        if (!whole) break;
        const auto file = out_dir / item.rel;
        if (item.kind == "d") {
            std::filesystem::create_directories(file, ec);
            whole = !ec;
            continue;
        }
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream o(file, std::ios::binary | std::ios::trunc);
        o << item.bytes;
        whole = !ec && static_cast<bool>(o.flush());
    }
    if (!whole) {
        for (const auto& e : std::filesystem::directory_iterator(out_dir, ec))
            std::filesystem::remove_all(e.path(), ec);
        return std::nullopt;
    }
    RunResult r;
    r.status = std::stoi(*status);
    r.out = replaced(*out, kMark, out_dir.string());
    r.err = replaced(*err, kMark, out_dir.string());
    return r;
}
}  // namespace python_folder_detail

// A writer that is given arguments before OUT and reads files outside its own folder:
// `python3 script LEADING... OUT ARGS...`; `reads` names every such file or folder (a folder by
// every file under it), each of which goes into the key by its name and bytes. The caller answers
// for that list being whole.
struct FolderRun {
    std::vector<std::string> leading;
    std::vector<std::filesystem::path> reads;
};

inline RunResult cached_python_folder(const std::filesystem::path& script,
                                      const std::filesystem::path& out_dir,
                                      const std::vector<std::string>& args = {},
                                      const FolderRun& more = {}) {
    namespace d = python_folder_detail;
    std::vector<std::string> all_args = {script.string()};
    all_args.insert(all_args.end(), more.leading.begin(), more.leading.end());
    all_args.push_back(out_dir.string());
    all_args.insert(all_args.end(), args.begin(), args.end());
    std::error_code ec;
    const bool empty =
        !std::filesystem::exists(out_dir, ec) || std::filesystem::is_empty(out_dir, ec);
    const auto dir = result_cache_dir();
    const auto key =
        dir && empty && !ec ? d::folder_key(script, args, more.leading, more.reads) : std::nullopt;
    if (!key) return run_program(kTestPython, all_args);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / (*key + ".folder");
    if (const auto kept = read_whole_file(entry))
        if (auto hit = d::unpack(*kept, out_dir)) return *hit;
    RunResult r = run_program(kTestPython, all_args);
    if (r.status != 0) return r;
    const auto packed = d::pack(out_dir, r);
    if (!packed) return r;
    write_whole_entry(entry, *packed);
    return r;
}

// The store for reference answers a test computes through the client (keras_run with
// RunnerConfig::answers, a runner session's keep_answers_in) in the result cache, shared by both
// suites; none when the cache is off. The client keys each answer by the runner's files, the
// model's bytes and the inputs.
inline std::shared_ptr<const AnswerStore> test_answer_store() {
    const auto dir = result_cache_dir();
    if (!dir) return nullptr;
    return ObjectCache(*dir / "answers").answer_store();
}

}  // namespace corvane::testing_support
