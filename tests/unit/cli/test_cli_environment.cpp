// The environment set-up, run in a child process so that this process keeps its environment.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "cli/cli_args.hpp"
#include "cli/environment.hpp"
#include "utilities/general_utilities.hpp"
#include "unit/cli_test_tree.hpp"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces to name the
// C library's variable.
extern char** environ;

namespace corvane {
namespace {

using testing_support::TempTree;
using Env = std::map<std::string, std::string>;

// Runs configure_environment in a child with `env` as its whole environment and `cwd` as its
// working folder; returns the environment it leaves.
Env configured(const Env& env, const std::string& cwd) {
    // The child writes to fds[1] and the parent reads from fds[0]; each closes the end it does not
    // use.
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Drops what was inherited from the test process, so that only the entries of `env` can
        // influence the result.
        clearenv();
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // The exit codes 2 and 3 mark a failed step; the parent accepts nothing but 0. _exit skips
        // the exit handlers and buffered output that the child copied from the test process.
        if (chdir(cwd.c_str()) != 0) _exit(2);
        configure_environment({"corvane"});
        std::string out;
        // One entry per line, so a value with a line break in it could not be read back properly.
        for (char** e = environ; e && *e; ++e) out += std::string(*e) + "\n";
        if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
        _exit(0);
    }
    // Without this the parent would hold a write end open itself, and the read loop would never
    // see the end of the data.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Read to the end before waitpid: a child whose output exceeds what the pipe holds would block
    // in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Env result;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        // The first "=" splits the line, so a value may contain further ones.
        const auto eq = line.find('=');
        result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

// The content hardly matters; the lookup goes by the execute permission, which the chmod sets.
void make_executable(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
}

TEST(ConfigureEnvironment, StripsRebuildsAndSets) {
    TempTree tree;
    make_executable(tree.root() / "tools1/arm-none-eabi-gcc");
    make_executable(tree.root() / "tools1/rm");
    make_executable(tree.root() / "tools2/yorth_gen");
    make_executable(tree.root() / "tools2/mkdir");
    // The child is a fork of this process, so it sees the same executable folder.
    const std::string I = gu::executable_dir().string();
    // The installation's node is made runnable; a "node/bin/node" of the working folder is not
    // the installation's and stays as it is.
    tree.write("work/node/bin/node", "x");
    ::chmod((tree.root() / "work/node/bin/node").c_str(), 0600);
    const auto installed_node = std::filesystem::path(I) / "node/bin/node";
    // Remembers whether the node file is this test's own; one that was already there is neither
    // checked nor removed.
    const bool made_node = !std::filesystem::exists(installed_node);
    if (made_node) {
        tree.write("unused", "");
        std::filesystem::create_directories(installed_node.parent_path());
        std::ofstream(installed_node) << "x";
        ::chmod(installed_node.c_str(), 0600);
    }

    const Env kept{{"SystemRoot", "c"}, {"windir", "w"}, {"USERPROFILE", "u"}, {"NUMBER_OF_PROCESSORS", "4"},
                   {"HOSTNAME", "h"}, {"LANGUAGE", "en"}, {"HTTPS_PROXY", "p"}, {"ProgramFiles(x86)", "pf"},
                   {"TEMP", "t"}, {"TF_CPP_MIN_LOG_LEVEL", "3"}};
    Env env = kept;
    // These must be gone afterwards. HOME does leave a trace: its value comes back as AI_LOGDIR.
    for (const auto& [k, v] : Env{{"HOME", "/home/me"}, {"TMP", "/tmp"}, {"ComSpec", "cmd"},
                                  {"LD_LIBRARY_PATH", "/lib"}, {"_DEBUG", "1"}, {"ZARUZO_LOG_LEVEL", "DEBUG"}})
        env[k] = v;
    env["PATH"] = (tree.root() / "tools1").string() + ":" + (tree.root() / "tools2").string() + ":/usr/bin:/bin";
    const Env out = configured(env, (tree.root() / "work").string());

    // "<unset>" makes a lost variable a readable mismatch instead of an exception from at().
    for (const auto& [k, v] : kept) EXPECT_EQ(out.count(k) ? out.at(k) : "<unset>", v) << k;
    // The last three names were never put into the environment, so for them the check is that the
    // set-up does not add them.
    for (const char* k : {"HOME", "TMP", "ComSpec", "LD_LIBRARY_PATH", "_DEBUG", "ZARUZO_LOG_LEVEL",
                          "DYLD_FALLBACK_LIBRARY_PATH", "APPDATA", "LOCALAPPDATA"})
        EXPECT_EQ(out.count(k), 0u) << k;
    const std::string t1 = (tree.root() / "tools1").string(), t2 = (tree.root() / "tools2").string();
    // The order is part of the contract: the installation first, then the system folders, then the
    // installation's node, then the tool folders. The latter appear twice, so repeated entries are
    // not merged.
    EXPECT_EQ(out.at("PATH"), I + ":/bin:/usr/bin:/usr/sbin:/sbin:" + I + "/node/bin:" + t1 + ":" + t2 + ":" + t1 + ":" + t2);
    EXPECT_EQ(out.at("FP_NO_HOST_CHECK"), "NO");
    EXPECT_EQ(out.at("CAFFE_ROOT"), I);
    EXPECT_EQ(out.at("PYTHONPATH"), I);
    EXPECT_EQ(out.at("JOBLIB_MULTIPROCESSING"), "0");
    EXPECT_EQ(out.at("AI_LOGDIR"), "/home/me");
    EXPECT_EQ(out.at("THEANORC"), I + "/.theanorc");
    EXPECT_EQ(out.at("CPATH"), I + "/include");

    struct stat st {};
    ASSERT_EQ(::stat((tree.root() / "work/node/bin/node").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (made_node) {
        ASSERT_EQ(::stat(installed_node.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // The folder lies beside the test executable and not in the temporary tree, so nothing
        // else would remove it.
        std::filesystem::remove_all(std::filesystem::path(I) / "node");
    }

    // A log folder that is given wins over the one taken from HOME, which is still set here.
    env["AI_LOGDIR"] = "/logs";
    EXPECT_EQ(configured(env, (tree.root() / "work").string()).at("AI_LOGDIR"), "/logs");
}

TEST(ConfigureEnvironment, ExecutableLookup) {
    TempTree tree;
    make_executable(tree.root() / "a/tool");
    // Same name but no execute permission, so a search has to pass over it.
    tree.write("b/tool", "not executable");
    const std::string a = (tree.root() / "a").string(), b = (tree.root() / "b").string();
    // b comes first in the path, yet the result is from a: an unusable match does not end the
    // search. With b alone nothing is found.
    EXPECT_EQ(find_executable("tool", b + ":" + a), a + "/tool");
    EXPECT_EQ(find_executable("tool", b), std::nullopt);
    EXPECT_EQ(find_executable("sh", std::nullopt).has_value(), true);  // the default command path
    EXPECT_FALSE(is_windows_platform());
}

}  // namespace
}  // namespace corvane
