#include "cli/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/interrupt.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path canonical_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) p = fs::absolute(folder).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// FNV-1a: a stable name for the path, the same in every run and build.
std::uint64_t path_hash(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

fs::path FolderLocks::lock_file(const fs::path& folder) {
    return fs::temp_directory_path() /
           fmt::format("corvane-{}-{:016x}.lock", static_cast<unsigned long>(::getuid()),
                       path_hash(canonical_folder(folder).string()));
}

namespace {

// Whether the file at `file` (not following a link) is the one open as `fd`.
bool is_open_file(int fd, const fs::path& file) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Removes the lock file while its lock is held, then drops the lock. A run waiting on the same
// file gets its lock once this closes, finds the name gone (or taken by a newer file) and opens
// the name again, so two runs never hold two different files of one folder at once. A name that
// now holds another file (removed and made again behind our back) is left to its holder.
void release(int fd, const fs::path& file) {
    if (is_open_file(fd, file)) ::unlink(file.c_str());
    ::close(fd);
}

// A descriptor closed when it goes out of scope, unless handed on (fd set to -1).
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FolderLocks::FolderLocks(const std::vector<fs::path>& folders, const std::function<void(const fs::path&)>& on_wait) {
    std::vector<fs::path> order;
    for (const auto& f : folders) order.push_back(canonical_folder(f));
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    try {
        for (const auto& folder : order) {
            const fs::path file = lock_file(folder);
            bool told = false;
            for (;;) {
                // No link followed: the name lies in a folder every user writes.
                OpenFile lock{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
                if (lock.fd < 0)
                    throw OSError(fmt::format("cannot open the lock file {} of the folder {}: {}", file.string(),
                                              folder.string(), std::strerror(errno)));
                while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
                    if (errno != EWOULDBLOCK && errno != EINTR)
                        throw OSError(fmt::format("cannot lock the folder {} ({}): {}", folder.string(),
                                                  file.string(), std::strerror(errno)));
                    if (!told && on_wait) on_wait(folder);
                    told = true;
                    check_interrupt();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                // The run before removed the file while we waited on it: lock the name afresh.
                if (is_open_file(lock.fd, file)) {
                    held_.push_back({lock.fd, file});
                    lock.fd = -1;
                    break;
                }
            }
        }
    } catch (...) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) release(it->fd, it->file);
        held_.clear();
        throw;
    }
}

FolderLocks::~FolderLocks() {
    // The lock files go with the run: none is left in the temporary folder.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) release(it->fd, it->file);
}

}  // namespace corvane
