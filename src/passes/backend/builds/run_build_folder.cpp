#include "passes/backend/builds/run_build_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A path that lies strictly inside the workspace, links resolved.
void require_inside(const fs::path& workspace, const fs::path& path) {
    std::error_code ec;
    const fs::path ws = fs::weakly_canonical(workspace, ec);
    const fs::path p = ec ? fs::path() : fs::weakly_canonical(path, ec);
    const auto rel = p.lexically_relative(ws);
    if (ec || rel.empty() || *rel.begin() == ".." || rel == ".")
        throw OSError("build folder " + path.string() + " is not inside the workspace " +
                      workspace.string());
}

// A new empty folder "<stem>XXXXXX" of a name no other run holds.
fs::path unique_folder(const fs::path& stem) {
    std::string text = stem.string() + "XXXXXX";
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw OSError("cannot make a build folder " + text + ": " + std::strerror(errno));
    return fs::path(buffer.data());
}

}  // namespace

RunBuildFolder::RunBuildFolder(const fs::path& workspace, const std::string& name)
    : _workspace(workspace), _final((workspace / name).lexically_normal()) {
    require_inside(_workspace, _final);
    std::error_code ec;
    gu::journal_missing_folders(_workspace);  // a failed command takes back a workspace it made
    fs::create_directories(_workspace, ec);
    if (ec) throw OSError("cannot make the workspace " + _workspace.string() + ": " + ec.message());
    _path = unique_folder(_workspace / ("." + name + "."));
    require_inside(_workspace, _path);
}

RunBuildFolder::~RunBuildFolder() {
    if (_done) return;
    std::error_code ec;
    fs::remove_all(_path, ec);
}

bool RunBuildFolder::publish() {
    if (_done) return false;
    // Under a command's transaction the folder of an earlier run is set aside, back if the
    // command fails, which takes this build away too.
    gu::rebuild_folder(_final);
    // Each turn either puts this run's folder in place or moves the folder found there aside;
    // a run finishing at the same moment may take the place in between, hence a few turns.
    for (int turn = 0; turn < 16; ++turn) {
        std::error_code ec;
        fs::rename(_path, _final, ec);
        if (!ec) {
            _done = true;
            return true;
        }
        const fs::file_status there = fs::symlink_status(_final, ec);
        if (ec || !fs::exists(there)) continue;  // gone meanwhile: try again
        // A file or a link in the way is the user's: leave it and keep the build where it is.
        if (!fs::is_directory(there)) break;
        fs::path aside;
        try {
            aside = unique_folder(_workspace / ("." + _final.filename().string() + ".old."));
        } catch (const OSError&) {
            break;  // publishing runs on the way out, errors and all: keep the build where it is
        }
        // The rename replaces the empty folder just made; it fails when another run moved the
        // final folder first.
        fs::rename(_final, aside, ec);
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }
    _done = true;  // kept: it holds the build
    return false;
}

TemporaryBuildRoot::TemporaryBuildRoot(bool wanted) {
    if (wanted) _path = unique_folder(fs::temp_directory_path() / "corvane_build.");
}

TemporaryBuildRoot::~TemporaryBuildRoot() {
    std::error_code ec;
    if (!_path.empty()) fs::remove_all(_path, ec);
}

}  // namespace corvane
