#include "utilities/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "core/interrupt.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
using namespace std::chrono_literals;

// Every test that could hang on a broken reader gets a generous limit.
ProcessOptions limited() {
    ProcessOptions o;
    o.timeout = 120s;
    return o;
}

TEST(Subprocess, ExitStatusAndSignalAreReportedDistinctly) {
    struct Case {
        std::string script;
        int exit_code;
        int term_signal;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, 0, "exit status 0"},
        {"exit 3", 3, 0, "exit status 3"},
        {"kill -SEGV $$", -1, SIGSEGV, "killed by signal 11 (SIGSEGV: Segmentation fault)"},
        {"kill -ABRT $$", -1, SIGABRT, "killed by signal 6 (SIGABRT: Aborted)"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_process({"sh", "-c", c.script}, limited());
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.ok(), c.exit_code == 0) << c.script;
        EXPECT_EQ(r.returncode(), c.term_signal ? -c.term_signal : c.exit_code) << c.script;
        EXPECT_EQ(r.status_text(), c.status) << c.script;
    }
}

TEST(Subprocess, LargeOutputsOnBothStreamsDoNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written in an order that blocks a reader
    // that drains one stream before the other.
    const std::string script =
        "import sys\n"
        "sys.stderr.write('e' * (3 << 20)); sys.stderr.flush()\n"
        "sys.stdout.write(('o' * 99 + '\\n') * 30000); sys.stdout.flush()\n"
        "sys.stderr.write('E' * (1 << 20))\n";
    const ProcessResult r = run_process({"/usr/bin/python3", "-c", script}, limited());
    ASSERT_TRUE(r.ok()) << r.status_text();
    EXPECT_EQ(r.stdout_data.size(), 3000000u);
    EXPECT_EQ(r.stderr_data.size(), (3u << 20) + (1u << 20));
    EXPECT_EQ(r.stderr_data.substr(0, 3 << 20), std::string(3 << 20, 'e'));
    EXPECT_EQ(r.stderr_data.substr(3 << 20), std::string(1 << 20, 'E'));
    const auto lines = r.stdout_lines();
    ASSERT_EQ(lines.size(), 30000u);
    EXPECT_EQ(lines.front(), std::string(99, 'o'));
    EXPECT_EQ(lines.back(), std::string(99, 'o'));
}

TEST(Subprocess, TimeoutKillsTheWholeGroup) {
    // The shell's background child would keep the output pipe open if only the shell died.
    ProcessOptions o;
    o.timeout = 300ms;
    const ProcessResult r = run_process({"sh", "-c", "sleep 60 & echo $!; wait"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status_text(), "timed out after 0.3 s (killed)");
    const auto lines = r.stdout_lines();
    ASSERT_EQ(lines.size(), 1u);
    const pid_t grandchild = std::stoi(lines[0]);
    // It is reaped by whoever adopted it; allow that a moment.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "background process " << grandchild << " survived the timeout";
}

TEST(Subprocess, MissingProgramIsNamed) {
    EXPECT_EQ(message_of<FileNotFoundError>([] { run_process({"corvane-no-such-program"}); }),
              "cannot run 'corvane-no-such-program': program not found on PATH");
    EXPECT_EQ(message_of<FileNotFoundError>([] { run_process({"/nonexistent/dir/prog", "x"}); }),
              "cannot run '/nonexistent/dir/prog': no such file");
    // A file that exists but has no execute permission.
    const fs::path plain = fs::temp_directory_path() / ("corvane-plain-" + std::to_string(::getpid()));
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(message_of<FileNotFoundError>([&] { run_process({plain.string()}); }),
              "cannot run '" + plain.string() + "': not an executable file");
    fs::remove(plain);
    // PATH given for the child is the one searched.
    ProcessOptions o;
    o.env = {{"PATH", "/nonexistent"}};
    EXPECT_EQ(message_of<FileNotFoundError>([&] { run_process({"sh", "-c", "true"}, o); }),
              "cannot run 'sh': program not found on PATH");
    EXPECT_EQ(message_of<ValueError>([] { run_process({}); }), "run_process: empty command line");
}

TEST(Subprocess, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> args = {"a b", "; echo injected", "$(id)", "'q'", "\"d\"", "*", ""};
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv, limited());
    ASSERT_TRUE(r.ok());
    std::vector<std::string> expected;
    for (const auto& a : args) expected.push_back("[" + a + "]");
    EXPECT_EQ(r.stdout_lines(), expected);
}

TEST(Subprocess, WorkingFolderEnvironmentAndInput) {
    const fs::path dir = fs::temp_directory_path() / ("corvane subprocess " + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream(dir / "in.txt") << "from file\n";
    }
    ProcessOptions o = limited();
    o.cwd = dir;
    o.env = {{"CORVANE_TEST_VAR", "x y"}, {"HOME", "/nowhere"}};
    o.stdin_bytes = "line1\r\nline2";
    ProcessResult r = run_process({"sh", "-c", "pwd; echo \"$CORVANE_TEST_VAR|$HOME\"; cat"}, o);
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    EXPECT_EQ(r.stdout_lines(), (std::vector<std::string>{fs::canonical(dir).string(), "x y|/nowhere", "line1", "line2"}));

    o.stdin_bytes.reset();
    o.stdin_file = dir / "in.txt";
    r = run_process({"cat"}, o);
    EXPECT_EQ(r.stdout_data, "from file\n");

    // A program given by a relative path is found from the working folder.
    {
        std::ofstream(dir / "tool.sh") << "#!/bin/sh\necho tool ran\n";
    }
    fs::permissions(dir / "tool.sh", fs::perms::owner_all);
    o.stdin_file.reset();
    r = run_process({"./tool.sh"}, o);
    EXPECT_EQ(r.stdout_data, "tool ran\n");

    // Input the child never reads does not block or break the caller.
    o.stdin_bytes = std::string(8 << 20, 'x');
    r = run_process({"sh", "-c", "exit 0"}, o);
    EXPECT_TRUE(r.ok());

    o = {};
    o.cwd = dir / "missing";
    EXPECT_EQ(message_of<OSError>([&] { run_process({"true"}, o); }),
              "cannot run 'true': working folder '" + (dir / "missing").string() + "' does not exist");
    o = {};
    o.stdin_file = dir / "missing.txt";
    EXPECT_EQ(message_of<OSError>([&] { run_process({"cat"}, o); }),
              "cannot run 'cat': cannot open input file '" + (dir / "missing.txt").string() +
                  "': No such file or directory");
    fs::remove_all(dir);
}

TEST(Subprocess, ChildGetsOnlyItsThreeStandardStreams) {
    // A descriptor of ours opened without close-on-exec is not handed on.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const ProcessResult r = run_process({"ls", "/proc/self/fd"}, limited());
    ::close(leaked);
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    // 0, 1, 2 and the folder ls itself reads.
    EXPECT_EQ(r.stdout_lines().size(), 4u) << r.stdout_data;
}

// Signals we block or ignore are not handed on: the child starts with an empty mask and the
// default action for the signals a tool may catch (a child ignoring SIGPIPE would write on into a
// closed pipe), in a process group of its own.
TEST(Subprocess, ChildStartsWithDefaultSignalsInItsOwnGroup) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    const ProcessResult r = run_process(
        {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo pgid $(cut -d' ' -f5 /proc/self/stat) pid $$"},
        limited());
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    const auto lines = r.stdout_lines();
    ASSERT_EQ(lines.size(), 3u) << r.stdout_data;
    // The masks' bit n-1 is signal n. Only those five are reset: a signal the test runner itself
    // was started ignoring (SIGHUP under nohup) stays ignored, as it would for any program.
    ASSERT_EQ(lines[0].rfind("SigBlk:\t", 0), 0u) << lines[0];
    ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u) << lines[1];
    EXPECT_EQ(std::stoull(lines[0].substr(8), nullptr, 16), 0u) << lines[0];
    const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
        EXPECT_EQ((ignored >> (sig - 1)) & 1u, 0u) << "signal " << sig << " ignored: " << lines[1];
    // The shell's $$ is the child we started: its group is its own.
    const auto words = lines[2];
    const auto pgid = words.substr(5, words.find(" pid ") - 5), pid = words.substr(words.find(" pid ") + 5);
    EXPECT_EQ(pgid, pid) << words;
    EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST(Subprocess, MergedStreamsKeepTheirOrderAndLinesStream) {
    ProcessOptions o = limited();
    o.merge_stderr = true;
    std::vector<std::string> seen;
    o.on_line = [&](std::string_view line, bool is_stderr) {
        seen.push_back(std::string(is_stderr ? "E:" : "O:") + std::string(line));
    };
    const ProcessResult r = run_process({"sh", "-c", "echo a; echo b >&2; echo c; printf tail"}, o);
    EXPECT_EQ(r.stdout_lines(), (std::vector<std::string>{"a", "b", "c", "tail"}));
    EXPECT_EQ(r.stderr_data, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"O:a", "O:b", "O:c", "O:tail"}));

    o.merge_stderr = false;
    seen.clear();
    run_process({"sh", "-c", "echo a >&2"}, o);
    EXPECT_EQ(seen, (std::vector<std::string>{"E:a"}));
}

TEST(Subprocess, ConsoleInterruptKillsTheChild) {
    // A test started in the background may inherit an ignored SIGINT, which the handler keeps.
    signal(SIGINT, SIG_DFL);
    ASSERT_TRUE(install_interrupt_handler());
    clear_interrupt_request();
    // The child interrupts us, as Ctrl-C would, and then would run for a minute.
    EXPECT_EQ(message_of<KeyboardInterrupt>(
                  [] { run_process({"sh", "-c", "kill -INT $PPID; exec sleep 60"}, limited()); }),
              "Program has been interrupted");
    clear_interrupt_request();
    signal(SIGINT, SIG_DFL);
}

// A session: many requests to one child, each answered by its next line; its standard error kept
// until taken; a child that ends, or outlives the timeout, ends the session with how it ended.
TEST(Subprocess, SessionAnswersEachRequestByALineUntilItsChildEnds) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-session-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string log = (dir / "pids").string();
    {
        // The child writes its process id for each request: one child for all of them.
        ProcessSession s({"sh", "-c", "while read l; do echo \"err:$l\" >&2; echo \"$$ re:$l\"; done; echo end >> '" + log + "'"},
                         limited());
        std::string first_pid;
        for (int k = 0; k < 50; ++k) {
            const std::optional<std::string> line = s.request("r" + std::to_string(k) + "\n");
            ASSERT_TRUE(line) << k << ": " << s.ended().status_text();
            const std::string pid = line->substr(0, line->find(' '));
            if (k == 0) first_pid = pid;
            EXPECT_EQ(pid, first_pid) << k;
            EXPECT_EQ(line->substr(line->find(' ') + 1), "re:r" + std::to_string(k));
        }
        EXPECT_TRUE(s.running());
        const std::string errors = s.take_stderr();
        EXPECT_TRUE(errors.starts_with("err:r0\nerr:r1\n")) << errors;
        EXPECT_EQ(s.take_stderr(), "");
    }
    // Its end closes the child's input: the child ended by itself, and was waited for.
    {
        std::ifstream in(log);
        std::string word;
        EXPECT_TRUE(in >> word && word == "end");
    }

    // A request far beyond a socket's buffer while the child reads it.
    {
        ProcessSession s({"/usr/bin/python3", "-c", "import sys\nfor l in sys.stdin: print(len(l), flush=True)"},
                         limited());
        EXPECT_EQ(s.request(std::string(3 << 20, 'x') + "\n"), std::to_string((3 << 20) + 1));
        EXPECT_EQ(s.request("ab\n"), "3");
    }

    // The child ends before it answers: nullopt, how it ended, its last words; no further answers.
    struct Case {
        std::string script;
        std::string status;
        std::string errors;
    };
    for (const Case& c : std::vector<Case>{
             {"read l; echo \"last $l\" >&2; exit 4", "exit status 4", "last q\n"},
             {"read l; kill -ABRT $$", "killed by signal 6 (SIGABRT: Aborted)", ""},
             {"read l; echo half; echo gone >&2; exit 0", "", ""},
         }) {
        ProcessSession s({"sh", "-c", c.script}, limited());
        const std::optional<std::string> line = s.request("q\n");
        if (c.status.empty()) {
            // An answer written in full still reaches the caller; the end comes with the next request.
            EXPECT_EQ(line, "half");
            EXPECT_FALSE(s.request("again\n")) << c.script;
            EXPECT_EQ(s.ended().status_text(), "exit status 0");
            EXPECT_EQ(s.take_stderr(), "gone\n");
        } else {
            EXPECT_FALSE(line) << c.script;
            EXPECT_EQ(s.ended().status_text(), c.status) << c.script;
            EXPECT_EQ(s.take_stderr(), c.errors) << c.script;
        }
        EXPECT_FALSE(s.running()) << c.script;
        EXPECT_FALSE(s.request("more\n")) << c.script;
    }

    // A child that ends while idle: asking whether it runs waits for it and says how it ended.
    {
        ProcessSession s({"sh", "-c", "read l; echo a; exit 5"}, limited());
        EXPECT_EQ(s.request("q\n"), "a");
        for (int k = 0; k < 500 && s.check_running(); ++k) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(s.running());
        EXPECT_EQ(s.ended().status_text(), "exit status 5");
        EXPECT_FALSE(s.request("more\n"));
    }

    // A child that does not answer in time is killed with its group.
    {
        ProcessOptions o;
        o.timeout = 300ms;
        ProcessSession s({"sh", "-c", "read l; sleep 60 & wait"}, o);
        EXPECT_FALSE(s.request("q\n"));
        EXPECT_TRUE(s.ended().timed_out);
        EXPECT_EQ(s.ended().status_text(), "timed out after 0.3 s (killed)");
        EXPECT_FALSE(s.running());
    }
    EXPECT_EQ(message_of<FileNotFoundError>([] { ProcessSession({"corvane-no-such-program"}); }),
              "cannot run 'corvane-no-such-program': program not found on PATH");
    fs::remove_all(dir);
}

TEST(Subprocess, ShellCommandWrappersReturnCodeAndLog) {
    testing_support::CapturedConsole console;
    Logger& log = get_logger("test.subprocess", true);
    const auto [code, lines] = gu::run_shell_cmd({"sh", "-c", "echo out; echo err >&2; exit 2"}, &log);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"out", "err"}));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"run: sh -c 'echo out; echo err >&2; exit 2'", "  out",
                                                         "  err", "'sh' ended with exit status 2"}));

    const auto [killed, none] = gu::run_shell_cmd({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed, -SIGTERM);
    EXPECT_TRUE(none.empty());

    console.clear();
    Logger& quiet = get_logger("test.subprocess.quiet", false, 1);
    EXPECT_EQ(gu::system_call(&quiet, {"sh", "-c", "echo built"}, fs::path("/"), true), 0);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"run: sh -c 'echo built' (in /)", "  built"}));
    console.clear();
    EXPECT_EQ(gu::system_call(&quiet, {"sh", "-c", "echo built; exit 1"}, std::nullopt, false), 1);
    EXPECT_EQ(console.text(), "");
}

}  // namespace
}  // namespace corvane
