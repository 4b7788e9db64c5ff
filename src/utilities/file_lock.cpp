#include "utilities/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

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

// Whether the file at `file` (not following a link) is the one open as `fd`.
bool is_open_file(int fd, const fs::path& file) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A descriptor closed when it goes out of scope, unless handed on (fd set to -1).
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileLock::FileLock(const fs::path& file, const Options& options) : file_(file), remove_(options.remove_at_release) {
    bool told = false;
    for (;;) {
        // No link followed: a lock name may lie in a folder every user writes.
        OpenFile lock{options.make ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, options.mode)
                                   : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (lock.fd < 0)
            throw OSError(fmt::format("cannot open the lock file {} of {}: {}", file.string(), options.subject,
                                      std::strerror(errno)));
        while (::flock(lock.fd, (options.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw OSError(fmt::format("cannot lock {} ({}): {}", options.subject, file.string(),
                                          std::strerror(errno)));
            if (!told && options.on_wait) options.on_wait();
            told = true;
            check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The holder before removed the file while we waited on it: lock the name afresh.
        if (is_open_file(lock.fd, file)) {
            fd_ = lock.fd;
            lock.fd = -1;
            return;
        }
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), remove_(other.remove_) {}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    // A file that goes with its lock is removed while the lock is held. A run waiting on the same
    // file gets its lock once this closes, finds the name gone (or taken by a newer file) and opens
    // the name again, so two runs never hold two different files of one name at once. A name that
    // now holds another file (removed and made again behind our back) is left to its holder.
    if (remove_ && is_open_file(fd_, file_)) ::unlink(file_.c_str());
    ::close(fd_);
}

fs::path FolderLocks::lock_file(const fs::path& folder) {
    return fs::temp_directory_path() /
           fmt::format("corvane-{}-{:016x}.lock", static_cast<unsigned long>(::getuid()),
                       path_hash(canonical_folder(folder).string()));
}

FolderLocks::FolderLocks(const std::vector<fs::path>& folders, const std::function<void(const fs::path&)>& on_wait) {
    std::vector<fs::path> order;
    for (const auto& f : folders) order.push_back(canonical_folder(f));
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    held_.reserve(order.size());
    try {
        for (const auto& folder : order) {
            FileLock::Options options;
            options.remove_at_release = true;
            options.subject = "the folder " + folder.string();
            if (on_wait) options.on_wait = [&on_wait, &folder] { on_wait(folder); };
            held_.emplace_back(lock_file(folder), options);
        }
    } catch (...) {
        while (!held_.empty()) held_.pop_back();
        throw;
    }
}

FolderLocks::~FolderLocks() {
    // The lock files go with the run, the last taken first: none is left in the temporary folder.
    while (!held_.empty()) held_.pop_back();
}

}  // namespace corvane
