// A build folder of one run inside a shared workspace. Runs started at once in one folder share
// the workspace: each builds in a folder of its own (".<name>.<unique>") and, when done, puts it
// in place as <name>, replacing what an earlier or a concurrent run left there. Nothing another
// run is still building in is touched.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

class RunBuildFolder {
  public:
    // Makes the run's folder in `workspace` for the final folder `workspace/name`. OSError when
    // either path does not lie inside the workspace or the folder cannot be made.
    RunBuildFolder(const std::filesystem::path& workspace, const std::string& name);
    // A folder neither put in place nor kept is removed.
    ~RunBuildFolder();
    RunBuildFolder(const RunBuildFolder&) = delete;
    RunBuildFolder& operator=(const RunBuildFolder&) = delete;

    // Where this run builds.
    const std::filesystem::path& path() const { return _path; }
    // Where the build is put in place.
    const std::filesystem::path& final_path() const { return _final; }

    // Puts the run's folder in place as the final folder (the one there before is removed).
    // Returns false, leaving the run's folder where it is, when the final path is not a folder
    // this run may replace (a file or a link of the user's) or the rename keeps failing.
    bool publish();

  private:
    std::filesystem::path _workspace;
    std::filesystem::path _final;
    std::filesystem::path _path;
    bool _done = false;
};

// The root a build takes when the run has no workspace folder (an empty -w): a new folder under the
// system's temporary folder, removed with all it holds at the end. Empty path when not wanted.
class TemporaryBuildRoot {
  public:
    explicit TemporaryBuildRoot(bool wanted);
    ~TemporaryBuildRoot();
    TemporaryBuildRoot(const TemporaryBuildRoot&) = delete;
    TemporaryBuildRoot& operator=(const TemporaryBuildRoot&) = delete;
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

}  // namespace corvane
