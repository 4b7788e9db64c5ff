#include "cli/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

FolderLocks::FolderLocks(const std::vector<fs::path>& folders, const std::function<void(const fs::path&)>& on_wait) {
    std::vector<fs::path> order;
    for (const auto& f : folders) order.push_back(canonical_folder(f));
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    try {
        for (const auto& folder : order) {
            const fs::path file = lock_file(folder);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                throw OSError(fmt::format("cannot open the lock file {} of the folder {}: {}", file.string(),
                                          folder.string(), std::strerror(errno)));
            fds_.push_back(fd);
            bool told = false;
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    throw OSError(fmt::format("cannot lock the folder {} ({}): {}", folder.string(), file.string(),
                                              std::strerror(errno)));
                if (!told && on_wait) on_wait(folder);
                told = true;
                check_interrupt();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    } catch (...) {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
        throw;
    }
}

FolderLocks::~FolderLocks() {
    // Closing the descriptor drops its lock; the lock file stays for the next run to reuse.
    for (const int fd : fds_) ::close(fd);
}

}  // namespace corvane
