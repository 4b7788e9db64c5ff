// A cache of the objects the run-time memory sizing compiles, so that generating a model again
// does not compile again what it compiled before. An object is found by a key: the SHA-256 of the
// compiler (its program's path, size and time stamp), every argument of the compile but the
// source and object names (the -I folders by their place in the line, not their names: what
// they hold reaches the object only through the headers), the compiler's environment variables,
// the source's base name and text, and every header its compile read (as the compiler resolved
// it) with its text. So a generation into new output and workspace folders finds the objects of
// an earlier one.
// The compiler is known by its program file (path, size and time stamp; a new version of the
// tool chain replaces it), not by asking it for its version, which would cost a process each run. Entries are
// written to a temporary file and renamed into place, so a reader never sees half an object; an
// entry that is not an object, or any cache error, only means a compile. The same folder keeps
// the output of runs that depend on a program's bytes alone (validate's emulated-board runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utilities/subprocess.hpp"

namespace corvane {

class AnswerStore;

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

class ObjectCache {
public:
    // Entries in `dir` (created when first stored); beyond `max_bytes` (default_max_bytes() when
    // not given) the least recently used entries are removed.
    explicit ObjectCache(std::filesystem::path dir, std::optional<std::uintmax_t> max_bytes = std::nullopt);

    static constexpr std::uintmax_t kDefaultMaxBytes = 256ull << 20;
    // The variable that sets the bound of a cache made without one, in MiB (read as the program
    // starts: it clears its environment). A run that stores more than the bound drops its own
    // oldest entries before a second run of the same work reads them: the test suites, which
    // share one cache for a run of both, set it above what a suite stores.
    static constexpr const char* kMaxMbVariable = "CORVANE_SIZING_CACHE_MAX_MB";
    // kDefaultMaxBytes, or the bound kMaxMbVariable gave; ValParamError naming the variable when
    // its value is not a whole number of MiB from 1 to 2^20.
    static std::uintmax_t default_max_bytes();

    // The user's cache folder for the build objects: $XDG_CACHE_HOME/corvane/sizing_objects when
    // the variable held an absolute path as the program started (it clears its environment), else
    // ~/.cache/corvane/sizing_objects (the home folder of the account, not of the environment).
    static std::optional<std::filesystem::path> default_dir();

    // The cache an option of the form of `generate.sizing_cache` asks for: a folder names it,
    // true is the default folder, false (or no default folder) none.
    static std::optional<ObjectCache> from_option(const nlohmann::ordered_json& option);

    const std::filesystem::path& dir() const { return dir_; }

    // The part of every key that the compiler and the flags make (`compile` is the compile
    // command without its source and object); none when the compile cannot be cached (a
    // compiler that is not found, debug information that records the build folder). `cpath`,
    // when given, is keyed in place of the CPATH variable's value (its folders by place).
    static std::optional<std::string> command_key(const std::vector<std::string>& compile,
                                                  const std::optional<std::string>& cpath = std::nullopt);

    // The key of one source: `command_key` with the source's base name and text.
    static std::string source_key(const std::string& command_key, const std::string& source_name,
                                  std::string_view preprocessed);

    // Copies the entry of `key` to `object`; false (and `object` untouched or removed) when
    // there is none or it cannot be used: not an object, or bytes that are not those stored (the
    // SHA-256 kept beside it at the store: a spoilt entry is compiled again).
    bool fetch(const std::string& key, const std::filesystem::path& object) const;

    // Keeps a copy of `object` under `key`. Errors are ignored: the cache is an aid.
    void store(const std::string& key, const std::filesystem::path& object) const;

    std::filesystem::path entry_path(const std::string& key) const;
    std::filesystem::path sum_path(const std::string& key) const;

    // Adds `text` to the manifest of a source key (see CachedCompiles): a block of its own
    // beside those of the same source's text with other headers, up to kMaxManifestBytes.
    void store_manifest(const std::string& key, const std::string& text) const;
    static constexpr std::uintmax_t kMaxManifestBytes = 1u << 20;

    // The key of a run whose output depends on the program's bytes alone (the emulated board under
    // an instruction-counted clock): the tool `run.front()` (its program's path, size and time
    // stamp), every argument but the program's path at `program_arg`, and the program's bytes;
    // none when the tool or the program cannot be read.
    static std::optional<std::string> run_key(const std::vector<std::string>& run, size_t program_arg);

    // The output kept under a run key; none when there is none or it is not the text stored (its
    // SHA-256 is kept with it). `kind` is the entry's file extension: ".run" for the board's runs,
    // ".answer" for the reference runners' answers.
    std::optional<std::string> fetch_output(const std::string& key, std::string_view kind = ".run") const;
    // Keeps a run's output under `key`. Errors are ignored: the cache is an aid.
    void store_output(const std::string& key, const std::string& output, std::string_view kind = ".run") const;

    // A reference runner's store of answers in this cache (entries ".answer", keyed by the
    // SHA-256 of the key's text).
    std::shared_ptr<const AnswerStore> answer_store() const;

private:
    void trim() const;

    std::filesystem::path dir_;
    std::uintmax_t max_bytes_;
};

// A link "<cc> [-shared] [-Wl,--version-script=<file>] <objects and archives...> [-l<name>...]
// -o <output>" (`argv`), run with `options`, or its output copied from the cache when the same
// link was made before. Its key: the driver (its program file), every argument but the output's
// name, the bytes of every file the line names (objects, archives, the version script), and the
// variables the driver and linker read; a manifest under that key lists what the link read
// beyond the line (the start files and system libraries, from the linker's own dependency list,
// and the linker itself) by path, size and time stamp, and the library search folders by time
// stamp (a library put in one may be found first), so that an upgraded tool chain misses. The
// output names no folder of its own (no soname, no run path), so it is not keyed. A line with
// any other option is linked without the cache. A hit is copied beside the output and renamed
// over it, its bytes checked against the SHA-256 kept at the store; a spoilt entry links anew.
struct LinkRun {
    ProcessResult result;
    bool from_cache = false;
};
LinkRun cached_link(const std::optional<ObjectCache>& cache, const std::vector<std::string>& argv,
                    const ProcessOptions& options);

// The cache's side of one set of compiles (CAppBuilder::_compile_c_files's `reuse` and
// `compiled`): an object is stored with a manifest, under a key of the command and the source's
// own text, that lists the headers its compile read (from the dependency file the compile itself
// writes: no preprocessing of its own) with their texts' SHA-256, and the listings of the folders
// searched for headers (the source's, the -I and CPATH ones) and of those they were found in, of
// the names the compile may look up there (the parts of the headers' paths), so that a previous
// run's report in the output folder changes nothing; the object's key is made of the command,
// the source and the headers. Paths in the run's own folders are written relative to them (by
// tag), so the manifest holds in other folders that list and hold the same. A compile that may
// print a folder's name (`__FILE__`) is given -fmacro-prefix-map options that write the run's
// folders as "." (whether or not a cache is used, so that the object is the same either way),
// where the compiler is found to apply them; else, when its preprocessed text names a folder,
// the manifest holds only in its own folders. A compile
// command "<base...> -c <source> -o <object>" run in `build_dir` takes the object when all of
// them are as they were, and runs otherwise. Without a cache, nothing is reused. Each index is
// used by one thread.
class CachedCompiles {
public:
    // The objects compiled are stored when the object ends (the keying runs beside the compiles
    // and whatever the caller does next, the link say).
    CachedCompiles(std::optional<ObjectCache> cache, std::filesystem::path build_dir, size_t n_compiles);
    ~CachedCompiles();
    CachedCompiles(const CachedCompiles&) = delete;
    CachedCompiles& operator=(const CachedCompiles&) = delete;

    // True when the object is in place; else the compile is to run as `cmd`, which may have
    // been given the options of a dependency file.
    bool reuse(size_t k, std::vector<std::string>& cmd);
    bool compiled(size_t k, const std::vector<std::string>& cmd);

    // How many objects came from the cache.
    size_t reused() const;

private:
    void key_entry(size_t k, const std::vector<std::string>& base, const std::string& source,
                   const std::filesystem::path& source_path);
    // The run's folders a manifest names by tag: the source's, the -I ones, the build folder.
    using Roots = std::vector<std::pair<std::string, std::string>>;
    Roots roots(const std::filesystem::path& source_path) const;

    struct Pending {
        std::vector<std::string> base;
        std::string source;
        std::filesystem::path source_path;
        std::string text;                  // the source's, read for its key
        std::filesystem::path deps;        // the compile's dependency file; none: preprocessed apart
        std::future<ProcessResult> early;  // a preprocessing started beside the compile
        // How the run's folders reach the object: a preprocessing tells, the compile wrote them
        // as "." (maps), or the manifest holds only in these folders.
        enum class Folders { CHECKED, MAPPED, BOUND } folders = Folders::CHECKED;
    };
    // The -fmacro-prefix-map options of one source's compile, the deepest folder last (the
    // compilers apply the last, or the longest, that matches: the probe checks); none when a
    // folder's name cannot be given to the option.
    std::optional<std::vector<std::string>> folder_maps(const Roots& here, const std::string& source) const;
    ProcessResult preprocess_source(const std::vector<std::string>& base, const std::string& source) const;
    static constexpr size_t kEarlyPreprocessingBytes = 256 * 1024;

    std::optional<ObjectCache> cache_;
    std::filesystem::path build_dir_;
    std::once_flag keyed_;
    std::vector<std::string> base_cmd_;
    std::vector<std::string> include_dirs_;  // the -I folders, in order
    std::optional<std::string> command_key_;
    std::vector<std::string> cpath_dirs_;  // the CPATH folders, searched after the -I ones
    bool deps_from_compile_ = false;  // the flags leave the dependency options free
    bool maps_folders_ = false;       // the compiler writes the folders it is given as "."
    std::vector<std::string> keys_;         // of the object
    std::vector<std::string> direct_keys_;  // of the source's own text
    std::vector<std::string> manifests_;
    std::vector<Pending> pending_inputs_;     // of a compile that runs
    std::vector<std::future<void>> pending_;  // the keying of a compile that ran
    std::vector<std::string> compiled_;       // the object of a compile that succeeded
    std::vector<char> reused_;
};

}  // namespace corvane
