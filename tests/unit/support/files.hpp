// A test's own temporary folders and input files.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::testing_support {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("corvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `text` to `p` as it stands, making the folders above it first.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A "node" that notes its arguments in a file at each start, then runs `real`: tests count the
// reference runners a path starts, and which. Written into `dir`, which must outlive it.
class CountingNode {
public:
    CountingNode(const std::filesystem::path& dir, const std::string& real)
        : script_(dir / "node.sh"), log_(dir / "node-starts") {
        std::ofstream(script_) << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'; exec '" << real << "' \"$@\"\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    std::string path() const { return script_.string(); }
    // The arguments of each start so far, in order.
    std::vector<std::string> starts() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    int count() const { return static_cast<int>(starts().size()); }

private:
    std::filesystem::path script_;
    std::filesystem::path log_;
};

}  // namespace corvane::testing_support
