/*
 * Helpers for driving external build tools: splitting option text into words, finding files and
 * programs, ordering versioned paths, locating the project folder and removing folders under a
 * check. The project root is found by walking up from the executable's folder to a source tree,
 * with the installation root as fallback, and the git commit is read there unless a folder is
 * given. Searches that find nothing return an empty result, while malformed quoting and failed
 * removals throw.
 */
#include "utilities/build_tools.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/subprocess.hpp"

namespace corvane::gu {

namespace fs = std::filesystem;

std::vector<std::string> split_posix_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    const size_t n = text.size();
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        const char c = text[i];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw ValueError("No escaped character");
            word += text[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) throw ValueError("No closing quotation");
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Inside double quotes a backslash escapes only a quote or another backslash.
                // Before other characters it stays in the word, so "\n" remains two characters.
                if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += text[i++];
            }
            if (!closed) throw ValueError("No closing quotation");
            in_word = true;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<fs::path> sorted_glob(const std::string& pattern) {
    glob_t g{};
    std::vector<fs::path> out;
    // Sorting is left to the byte order below, which does not change with the locale. No match is
    // not an error and gives an empty list.
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    if (rc == 0) {
        for (size_t k = 0; k < g.gl_pathc; ++k) out.emplace_back(g.gl_pathv[k]);
    }
    globfree(&g);
    if (rc != 0 && rc != GLOB_NOMATCH) throw OSError("cannot search files matching " + pattern);
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

namespace {

// Natural order of two texts: digit runs by value (then by length, so "01" after "1"), the rest
// by byte.
int compare_natural(const std::string& a, const std::string& b) {
    // Digit runs are compared as text, so long numbers cannot overflow. For "gcc-9" and "gcc-10"
    // the runs have lengths 1 and 2, so 9 comes first. Zero stripping stops before the last digit,
    // which keeps "0" comparable.
    size_t i = 0, j = 0;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const size_t la = ie - is, lb = je - js;
            if (la != lb) return la < lb ? -1 : 1;
            const int c = a.compare(is, la, b, js, lb);
            if (c != 0) return c < 0 ? -1 : 1;
            if (ie - i != je - j) return (ie - i) < (je - j) ? -1 : 1;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

// Compares component by component, so a separator never takes part in the byte order. When one
// path is the beginning of the other, the shorter comes first.
int compare_version_paths(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = compare_natural(ia->string(), ib->string());
        if (c != 0) return c;
    }
    if (ia != a.end()) return 1;
    if (ib != b.end()) return -1;
    return 0;
}

std::optional<fs::path> which(std::string_view program) {
    if (program.empty()) return std::nullopt;
    // Directories often carry the execute bit too, hence the test for a regular file.
    auto executable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string_view::npos) {
        fs::path p{std::string(program)};
        if (executable(p)) return p;
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "";
    size_t start = 0;
    // An empty PATH entry means the current folder. The <= lets a trailing colon count: "/bin:" is
    // tried as "/bin" and then ".". An unset PATH is tried as "." alone.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(program);
        if (executable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {
// All three marks are required, as a CMakeLists.txt alone would match many folders.
bool is_source_tree(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "CMakeLists.txt", ec) && fs::is_directory(dir / "src" / "cli", ec) &&
           fs::is_directory(dir / "targets", ec);
}

// The checkout named by the build folder's record, when `dir` holds one and it still names a
// source tree.
std::optional<fs::path> recorded_source_tree(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / kSourceTreeRecord, ec)) return std::nullopt;
    std::ifstream in(dir / kSourceTreeRecord);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A relative path is refused because it would depend on the current folder.
    if (line.empty() || !fs::path(line).is_absolute()) return std::nullopt;
    const fs::path tree = fs::weakly_canonical(line, ec);
    if (ec || !is_source_tree(tree)) return std::nullopt;
    return tree;
}
}  // namespace

std::optional<fs::path> source_tree_above(const fs::path& start) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(start, ec);
    if (ec) return std::nullopt;
    // Looks at the start folder and at most three parents, and stops early at the file system
    // root.
    for (int depth = 0; depth < 4 && !dir.empty(); ++depth) {
        // The record comes first: a build folder of one checkout may sit inside another.
        if (auto recorded = recorded_source_tree(dir)) return recorded;
        if (is_source_tree(dir)) return dir;
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> source_tree_root() { return source_tree_above(executable_dir()); }

bool executed_from_source() { return source_tree_root().has_value(); }

fs::path get_project_root() {
    if (auto root = source_tree_root()) return *root;
    return installation_root();
}

std::string get_git_commit() { return get_git_commit(get_project_root()); }

// The commit is optional information: a missing git, a folder outside a repository or a failed
// start all give an empty string.
std::string get_git_commit(const std::filesystem::path& folder) {
    if (!which("git")) return "";
    try {
        ProcessOptions options;
        options.cwd = folder;
        const ProcessResult r = run_process({"git", "rev-parse", "--short", "HEAD"}, options);
        if (!r.ok()) return "";
        const auto lines = r.stdout_lines();
        return lines.empty() ? "" : lines.front();
    } catch (const std::exception&) {
        return "";
    }
}

// Symbolic links and ".." are resolved before comparing, and the base itself does not count as
// inside. For base /w, the path /w2 gives "../w2" and is refused, where a plain prefix test would
// accept it.
bool resolves_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    std::error_code ec1, ec2;
    const std::filesystem::path b = std::filesystem::weakly_canonical(std::filesystem::absolute(base), ec1);
    const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec2);
    if (ec1 || ec2) return false;
    const std::filesystem::path rel = p.lexically_relative(b);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

void remove_folder_inside(const std::filesystem::path& base, const std::filesystem::path& dir) {
    // Checked before existence, so a path outside the base throws even when there is nothing to
    // remove.
    if (!resolves_inside(base, dir))
        throw OSError(dir.string() + " is not inside " + base.string() + ": not removed");
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
    std::filesystem::remove_all(dir, ec);
    if (ec) throw OSError("cannot remove " + dir.string() + ": " + ec.message());
}

}  // namespace corvane::gu
