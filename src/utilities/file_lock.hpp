// Locks between corvane runs (flock on a lock file): one run at a time per output or workspace
// folder, and the run-time library's rebuild apart from its readers. Two runs writing the same
// folder would mix their files (one run's build removes what the other's compiler is about to
// link); the second run waits for the first instead, as build tools do for their build folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// The lock of one lock file, held for the object's life. The wait tests for an interrupt
// (KeyboardInterrupt) between tries; OSError naming the file and what it guards when the file
// cannot be opened or locked.
class FileLock {
public:
    struct Options {
        // Many shared holders at once, none of them beside an exclusive one.
        bool shared = false;
        // The file goes when the lock does (see FolderLocks::lock_file); a lock that others may
        // share keeps its file, or a newcomer could lock a new file beside the holders of the old.
        bool remove_at_release = false;
        // The mode of a file made.
        unsigned mode = 0600;
        // False: an existing file only, opened for reading (a lock needs no more), for a holder
        // that must write nothing where the file lies.
        bool make = true;
        // What the lock guards, for messages ("the folder /a").
        std::string subject;
        // Called once, before the first wait, when another run holds the lock.
        std::function<void()> on_wait;
    };

    FileLock(const std::filesystem::path& file, const Options& options);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
    std::filesystem::path file_;
    bool remove_ = false;
};

class FolderLocks {
public:
    // Locks every folder of `folders` (absolute or relative to the current folder; they need not
    // exist), in one order whatever the order given, so that two runs cannot each hold what the
    // other waits for. `on_wait` is called once per folder another run holds, before waiting.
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
    std::vector<FileLock> held_;
};

}  // namespace corvane
