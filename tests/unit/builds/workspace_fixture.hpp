// A fake installation for the workspace passes: a temporary installation root with the
// reference workspace below targets/common/Vornix/tools/inspector, restored on destruction.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "unit/support/files.hpp"
#include "utilities/general_utilities.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane::testing_support {

// Gives tests folders that vanish with the object owning them, and builds a fake installation on
// top of one. FakeInstallation points the installation root at its ScratchDir, and make_reference
// then fills a workspace below it. A folder name joins tag, process id and a counter, such as
// corvane_ws_4711_0, which keeps objects of one process and of parallel processes apart. Copying
// is barred because two owners would delete the same folder.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "ws") {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("corvane_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Process ids are reused, so a folder left by an earlier process may already bear this
        // name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as empty text, without an error.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The installation root points at a scratch folder for the life of the object.
struct FakeInstallation {
    // Order matters: saved takes the current root before the constructor body replaces it. On
    // destruction the body restores that root first, and only then is the scratch folder removed.
    ScratchDir root{"install"};
    std::filesystem::path saved = gu::installation_root();
    FakeInstallation() { gu::set_installation_root(root.path()); }
    ~FakeInstallation() { gu::set_installation_root(saved); }
    std::filesystem::path runtime() const { return root.path() / "targets" / "common" / "Vornix"; }
    std::filesystem::path inspector() const { return runtime() / "tools" / "inspector"; }

    // A reference workspace as the installation ships it.
    std::filesystem::path make_reference(const std::string& name = "workspace") const {
        // Tests rely on these counts: 2 entries in include, 4 in lib and 3 in lib/static. README
        // and two of the static files are there to be passed over by the checker's selection.
        const auto s = inspector() / name;
        write_text(s / "include" / "corvane_rt.h", "/* rt */\n");
        write_text(s / "include" / "ai_network.h", "/* net */\n");
        write_text(s / "lib" / "libai_inspector.so", "so");
        write_text(s / "lib" / "libai_observer.dylib", "dylib");
        write_text(s / "lib" / "README", "not a library");
        write_text(s / "lib" / "static" / "libruntime.a", "ar");
        write_text(s / "lib" / "static" / "libtest_lcut_main.a", "x");
        write_text(s / "lib" / "static" / "xlibai_helper_convert.so", "x");
        write_text(s / "Makefile", "all:\n");
        write_text(s / "Makefile.lite", "lite:\n");
        write_text(s / "yorth_crt0.S", "; crt0\n");
        write_text(s / "runtime_lite.visibility", "{ global: *; };\n");
        return s;
    }
};

}  // namespace corvane::testing_support
