// Child processes started from an argument vector, never through a shell: a path or an argument
// with blanks or shell characters reaches the program unchanged.
//
// The child runs in its own process group with standard input from a file, from given bytes or
// from /dev/null, and both output streams captured through pipes read together (no deadlock on
// large outputs). A timeout or a console interrupt kills the whole group. How the child ended
// (exit status, terminating signal, timeout) is reported as three distinct facts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class Logger;

struct ProcessOptions {
    // Working folder of the child; the caller's when absent.
    std::optional<std::filesystem::path> cwd;
    // Variables added to (or replacing in) the caller's environment. A PATH given here is the
    // one the program name is looked up in.
    std::vector<std::pair<std::string, std::string>> env;
    // Standard input: a file, or these bytes; /dev/null when neither is given.
    std::optional<std::filesystem::path> stdin_file;
    std::optional<std::string> stdin_bytes;
    // Killed (SIGKILL to its group) when still running after this long.
    std::optional<std::chrono::milliseconds> timeout;
    // Standard error goes into the standard-output pipe, interleaved as the child wrote it.
    bool merge_stderr = false;
    // Called with each complete output line (without its line end) as it arrives; `is_stderr`
    // tells the stream. A last line without a line end is passed when the stream closes.
    std::function<void(std::string_view line, bool is_stderr)> on_line;
};

struct ProcessResult {
    std::vector<std::string> argv;
    // The exit status when the child exited, else -1.
    int exit_code = -1;
    // The signal that ended the child, 0 when it exited.
    int term_signal = 0;
    // Killed because the timeout passed (term_signal is then SIGKILL).
    bool timed_out = false;
    double timeout_seconds = 0.0;  // the timeout that was passed, when timed_out
    std::string stdout_data;
    std::string stderr_data;  // empty when merged into stdout_data

    bool ok() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
    // Python's convention: the exit status, or minus the signal number.
    int returncode() const { return term_signal != 0 ? -term_signal : exit_code; }
    // Split at "\n" (a "\r" before it dropped); no empty last line for a final line end.
    std::vector<std::string> stdout_lines() const;
    std::vector<std::string> stderr_lines() const;
    // "exit status 3", "killed by signal 6 (SIGABRT: Aborted)", "timed out after 2 s (killed)".
    std::string status_text() const;
};

// Runs `argv` (program first) to completion. FileNotFoundError naming the program when it is not
// found or not executable; OSError naming it when it cannot be started (a missing working folder,
// an unreadable input file); ValueError for an empty argument vector. KeyboardInterrupt after the
// child is killed when the console asks for an interrupt while it runs. A child that ends in
// failure is not an error here: the result says how it ended.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that answers requests one line each: a request is written to its standard input and
// its answer is the next line of its standard output; what it writes to standard error is kept
// until taken. Started as run_process starts a child (the same errors when it cannot start; its
// own group; `options.cwd` and `options.env`); `options.timeout` bounds each request and the
// stdin and stderr options are not used. The child's end closes the session (its input closed, then
// the child waited for, its group killed after ten seconds).
class ProcessSession {
public:
    ProcessSession(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~ProcessSession();
    ProcessSession(const ProcessSession&) = delete;
    ProcessSession& operator=(const ProcessSession&) = delete;

    // Sends `request` (its line end included) and returns the next line the child writes, without
    // its line end. Nullopt when the child ends first or the timeout passes (it is then killed):
    // `ended()` says how. KeyboardInterrupt, after killing it, when the console asks for one.
    std::optional<std::string> request(std::string_view request);
    // Whether the child still runs (no request saw it end).
    bool running() const { return pid_ > 0; }
    // Whether the child still runs, asking the system: a child that ended since the last request
    // (killed while idle) is waited for, its pipes closed, and `ended()` says how.
    bool check_running();
    // How the child ended, once a request saw it end.
    const ProcessResult& ended() const { return ended_; }
    // Standard error the child wrote since the last call, up to what its pipe holds now (an
    // answer comes with all the child wrote there before it).
    std::string take_stderr();
    // Ends the session as its end does (the child's input closed, the child waited for, its group
    // killed after ten seconds): the standard error not yet taken, with what the child wrote there
    // while ending.
    std::string close();

private:
    // Closes the child's input and waits for its end as described at close(): its standard error
    // appended to `err_into`, or dropped when it is null.
    void end_child(std::string* err_into);
    // Reads what standard error holds now, without waiting.
    void drain_stderr();
    // Kills the child's group, closes the three pipes and waits for the child (into `ended_`).
    void finish();
    // Reads what `fd` (out_ or err_), which poll found ready, holds: appended to `into`, or
    // dropped when it is null; at its end the descriptor is closed.
    void read_ready(int fd, std::string* into);
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    std::string stderr_;
    std::optional<std::chrono::milliseconds> timeout_;
    ProcessResult ended_;
};

// Lines of a text, split as ProcessResult splits its outputs.
std::vector<std::string> split_output_lines(std::string_view text);

// The argument vector as one line for logs, each argument quoted only where a shell would need it.
std::string format_command_line(const std::vector<std::string>& argv);

namespace gu {

// Runs `cmd_line` with standard error merged into standard output, logging the command and each
// output line at debug level. Returns (return code, output lines): 0 on success, the exit
// status, or minus the signal number. Raises as run_process does when the program cannot start.
std::pair<int, std::vector<std::string>> run_shell_cmd(const std::vector<std::string>& cmd_line,
                                                       Logger* logger = nullptr,
                                                       const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Runs `cmd_line` in `cwd` and waits for it; output lines are logged at info level when
// `verbose`, else at debug level. Returns the return code as run_shell_cmd does.
int system_call(Logger* logger, const std::vector<std::string>& cmd_line,
                const std::optional<std::filesystem::path>& cwd = std::nullopt, bool verbose = false);

}  // namespace gu

}  // namespace corvane
