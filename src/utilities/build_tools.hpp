// Helpers of the passes that build C code with an outside tool chain: flag splitting, file
// look-ups in a deterministic order, and where the tool runs from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gu {

// Splits `text` into words as a POSIX shell does (no comment character): blanks, tabs, CR and LF
// separate words; outside quotes a backslash makes the next character literal; single quotes keep
// everything; double quotes keep everything but a backslash before '"' or '\'; touching runs form
// one word; "" is an empty word. ValueError "No closing quotation" / "No escaped character".
std::vector<std::string> split_posix_words(std::string_view text);

// Paths matching the shell-style wildcard `pattern` (per path component, hidden entries only by
// an explicit dot), sorted by byte order so that a build never depends on the folder listing.
std::vector<std::filesystem::path> sorted_glob(const std::string& pattern);

// Orders two paths component by component, runs of digits by their value: "V9" < "V10",
// "lib-1.2" < "lib-1.10". Negative, zero or positive like strcmp.
int compare_version_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Full path of `program` found as an executable in the folders of PATH (a name with a "/" is taken
// as it is); none when not found.
std::optional<std::filesystem::path> which(std::string_view program);

// Name of the file in which a build folder records the checkout it was configured from (one line:
// the checkout's absolute path), so that a build folder outside the checkout finds its sources.
inline constexpr const char* kSourceTreeRecord = "corvane_source_tree.txt";
// The source tree of a program that runs from `start`: going up from `start` (at most three
// levels), the checkout named by the first folder's record that still names a source tree, or
// the first folder that is one itself (holds CMakeLists.txt, src/cli and targets); none else.
std::optional<std::filesystem::path> source_tree_above(const std::filesystem::path& start);
// The source tree the running program was built from: source_tree_above() of the executable's
// folder; none for an installed program.
std::optional<std::filesystem::path> source_tree_root();
// Whether the program runs from its source tree (from a build folder of the checkout, inside it
// or not).
bool executed_from_source();
// The project root: the source tree when the program runs from it, else the installation root.
std::filesystem::path get_project_root();
// Short hash of the project root's current commit, "" when it is no git checkout or git is missing.
std::string get_git_commit();
// The same for the checkout that holds `folder`.
std::string get_git_commit(const std::filesystem::path& folder);

// Whether `path`, with its symbolic links and ".." resolved, lies strictly inside `base` (also
// resolved). A folder about to be removed is checked with it first.
bool resolves_inside(const std::filesystem::path& base, const std::filesystem::path& path);
// Removes the folder `dir` with everything in it, after checking that it resolves inside `base`
// (OSError "<dir> is not inside <base>" otherwise: nothing is removed). Nothing when absent.
void remove_folder_inside(const std::filesystem::path& base, const std::filesystem::path& dir);

}  // namespace corvane::gu
