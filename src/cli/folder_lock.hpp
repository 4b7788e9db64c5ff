// One corvane run at a time per output or workspace folder. Two runs writing the same folder
// would mix their files (one run's build removes what the other's compiler is about to link);
// the second run waits for the first instead, as build tools do for their build folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

class FolderLocks {
public:
    // Locks every folder of `folders` (absolute or relative to the current folder; they need not
    // exist), in one order whatever the order given, so that two runs cannot each hold what the
    // other waits for. `on_wait` is called once per folder another run holds, before waiting.
    // The wait tests for an interrupt (KeyboardInterrupt) between tries.
    explicit FolderLocks(const std::vector<std::filesystem::path>& folders,
                         const std::function<void(const std::filesystem::path&)>& on_wait = {});
    ~FolderLocks();
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

    // The lock file of a folder: in the system's temporary folder, named after the folder's
    // absolute path, so the user's folders get no file of ours. The run that holds it removes
    // it when it ends; a run that waited for it then makes it again.
    static std::filesystem::path lock_file(const std::filesystem::path& folder);

private:
    struct Held {
        int fd;
        std::filesystem::path file;
    };
    std::vector<Held> held_;
};

}  // namespace corvane
