#include "utilities/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"

extern char** environ;

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    return {Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The file execve will run: a name with a slash as given (relative to the child's working
// folder), else the first executable match on PATH.
fs::path resolve_program(const std::string& program, const std::string& path_var,
                         const std::optional<fs::path>& cwd) {
    if (program.find('/') != std::string::npos) {
        fs::path p(program);
        const fs::path probe = (p.is_relative() && cwd) ? *cwd / p : p;
        if (!is_executable_file(probe)) {
            std::error_code ec;
            const bool exists = fs::exists(probe, ec);
            throw FileNotFoundError(fmt::format("cannot run '{}': {}", program,
                                                exists ? "not an executable file" : "no such file"));
        }
        return p;
    }
    std::string_view rest(path_var);
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / program;
        const fs::path probe = (candidate.is_relative() && cwd) ? *cwd / candidate : candidate;
        if (is_executable_file(probe)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    throw FileNotFoundError(fmt::format("cannot run '{}': program not found on PATH", program));
}

// Line splitter of one output stream feeding the callback.
struct LineFeed {
    std::string pending;
    void feed(std::string_view data, bool is_stderr, const ProcessOptions& o) {
        if (!o.on_line) return;
        pending.append(data);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            o.on_line(line, is_stderr);
        }
        pending.erase(0, start);
    }
    void finish(bool is_stderr, const ProcessOptions& o) {
        if (o.on_line && !pending.empty()) {
            std::string_view line(pending);
            if (line.back() == '\r') line.remove_suffix(1);
            o.on_line(line, is_stderr);
        }
        pending.clear();
    }
};

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

std::vector<std::string> split_output_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> ProcessResult::stdout_lines() const { return split_output_lines(stdout_data); }
std::vector<std::string> ProcessResult::stderr_lines() const { return split_output_lines(stderr_data); }

std::string ProcessResult::status_text() const {
    if (timed_out) return fmt::format("timed out after {:g} s (killed)", timeout_seconds);
    if (term_signal != 0) {
        const char* abbrev = ::sigabbrev_np(term_signal);
        const char* desc = ::strsignal(term_signal);
        return fmt::format("killed by signal {} (SIG{}: {})", term_signal, abbrev ? abbrev : "?",
                           desc ? desc : "unknown signal");
    }
    return fmt::format("exit status {}", exit_code);
}

std::string format_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        const bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789@%+=:,./-_") == std::string::npos;
        if (plain) {
            out += a;
        } else {
            out += '\'';
            for (char c : a) {
                if (c == '\'') out += "'\"'\"'";
                else out += c;
            }
            out += '\'';
        }
    }
    return out;
}

namespace {

// A command ready to start: the program file, its environment and folder.
struct PreparedCommand {
    std::string program;
    std::string exe_text;
    std::vector<std::string> argv;
    std::vector<std::string> env_strings;
    std::string cwd_text;
};

// `argv` as `options` say; FileNotFoundError or OSError naming the program when it cannot be run
// (no such program, no working folder).
PreparedCommand prepare_command(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) throw ValueError("run_process: empty command line");
    const std::string& program = argv[0];

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : options.env)
            if (k == name) replaced = true;
        if (!replaced) env_strings.emplace_back(entry);
    }
    std::string path_var;
    if (const char* p = std::getenv("PATH")) path_var = p;
    else path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : options.env) {
        env_strings.push_back(k + "=" + v);
        if (k == "PATH") path_var = v;
    }
    if (options.cwd) {
        std::error_code ec;
        if (!fs::is_directory(*options.cwd, ec))
            throw OSError(fmt::format("cannot run '{}': working folder '{}' does not exist", program,
                                      options.cwd->string()));
    }
    PreparedCommand c;
    c.program = program;
    c.exe_text = resolve_program(program, path_var, options.cwd).string();
    c.argv = argv;
    c.env_strings = std::move(env_strings);
    c.cwd_text = options.cwd ? options.cwd->string() : std::string();
    return c;
}

// Starts `c` with standard input `in_fd`, standard output into `out_w` and standard error into
// `err_w`; the child's process id. FileNotFoundError or OSError when it cannot start.
pid_t spawn_child(PreparedCommand& c, int in_fd, int out_w, int err_w) {
    const std::string& program = c.program;
    const std::string& exe_text = c.exe_text;
    const std::string& cwd_text = c.cwd_text;
    std::vector<char*> c_argv;
    for (const auto& a : c.argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& e : c.env_strings) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    // posix_spawn shares our memory with the child until its exec, where a fork would copy the
    // page tables of the whole process (and the child unmap them again): for a large process, a
    // sanitized one above all, most of what starting a short program costs. The child gets a group
    // of its own (so that a timeout can end it with its children), an empty signal mask, the
    // default action for the signals we may catch, and no descriptor of ours beyond 0-2.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w, 2);
    // Descriptors the caller's libraries opened without close-on-exec must not leak into the
    // child (a leaked pipe end would keep another reader waiting).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!cwd_text.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe_text.c_str(), &actions, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        // The child never ran the program: its working folder could not be entered (checked to
        // exist above, so it is a permission) or the program could not be executed.
        const bool folder = !cwd_text.empty() && ::access(cwd_text.c_str(), X_OK) != 0;
        const char* what = folder ? "cannot enter working folder" : "cannot execute";
        const std::string msg = fmt::format("cannot run '{}': {} '{}': {}", program, what,
                                            folder ? cwd_text : exe_text, std::strerror(spawned));
        if (!folder && (spawned == ENOENT || spawned == EACCES)) throw FileNotFoundError(msg);
        throw OSError(msg);
    }
    return pid;
}

// Waits for `pid` (blocking or not) and notes how it ended in `result`; whether it has ended.
bool reap_child(pid_t pid, bool block, ProcessResult& result) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        if (r < 0) return true;  // already reaped: nothing more to learn
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
        return true;
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    PreparedCommand command = prepare_command(argv, options);
    const std::string& program = argv[0];

    Fd in_fd;
    if (options.stdin_file) {
        in_fd.reset(::open(options.stdin_file->c_str(), O_RDONLY | O_CLOEXEC));
        if (!in_fd)
            throw OSError(fmt::format("cannot run '{}': cannot open input file '{}': {}", program,
                                      options.stdin_file->string(), std::strerror(errno)));
    } else if (options.stdin_bytes) {
        // An anonymous file rather than a pipe: the child reads at its own pace and no write of
        // ours can block on, or be killed by, a child that stops reading.
        in_fd.reset(::memfd_create("corvane-stdin", MFD_CLOEXEC));
        if (!in_fd) throw OSError(fmt::format("cannot create the input of '{}': {}", program, std::strerror(errno)));
        std::string_view rest(*options.stdin_bytes);
        while (!rest.empty()) {
            const ssize_t n = ::write(in_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw OSError(fmt::format("cannot write the input of '{}': {}", program, std::strerror(errno)));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::lseek(in_fd.get(), 0, SEEK_SET);
    } else {
        in_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in_fd) throw OSError(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
    }

    auto [out_r, out_w] = make_pipe();
    Fd err_r, err_w;
    if (!options.merge_stderr) std::tie(err_r, err_w) = make_pipe();
    const pid_t pid =
        spawn_child(command, in_fd.get(), out_w.get(), options.merge_stderr ? out_w.get() : err_w.get());
    in_fd.reset();
    out_w.reset();
    err_w.reset();

    ProcessResult result;
    result.argv = argv;
    auto reap = [&](bool block) { return reap_child(pid, block, result); };

    const auto start = std::chrono::steady_clock::now();
    auto deadline_passed = [&] {
        return options.timeout && std::chrono::steady_clock::now() - start >= *options.timeout;
    };
    LineFeed out_lines, err_lines;
    struct Stream {
        Fd* fd;
        std::string* data;
        LineFeed* lines;
        bool is_stderr;
    };
    std::vector<Stream> streams{{&out_r, &result.stdout_data, &out_lines, false}};
    if (err_r) streams.push_back({&err_r, &result.stderr_data, &err_lines, true});

    bool interrupted = false;
    // Whether to stop waiting, noting why: the deadline has passed or an interrupt was asked for.
    auto must_stop = [&] {
        if (deadline_passed()) {
            result.timed_out = true;
            return true;
        }
        if (interrupt_requested()) {
            interrupted = true;
            return true;
        }
        return false;
    };
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds;
        for (auto& s : streams)
            if (*s.fd) fds.push_back({s.fd->get(), POLLIN, 0});
        if (fds.empty() || must_stop()) break;
        // Short slices so that a timeout or an interrupt is seen soon.
        const int rc = ::poll(fds.data(), fds.size(), 100);
        if (rc < 0) {
            if (errno == EINTR) continue;
            kill_group(pid);
            reap(true);
            throw OSError(fmt::format("reading the output of '{}' failed: {}", program, std::strerror(errno)));
        }
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (auto& s : streams) {
                if (!*s.fd || s.fd->get() != p.fd) continue;
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    s.lines->finish(s.is_stderr, options);
                    s.fd->reset();
                } else {
                    s.data->append(buffer, static_cast<std::size_t>(n));
                    s.lines->feed(std::string_view(buffer, static_cast<std::size_t>(n)), s.is_stderr, options);
                }
            }
        }
    }

    if (!result.timed_out && !interrupted) {
        // Outputs closed; the child may still run (it closed them, or handed them on).
        while (!reap(false) && !must_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!result.timed_out && !interrupted) return result;
    }
    if (result.timed_out) result.timeout_seconds = std::chrono::duration<double>(*options.timeout).count();
    kill_group(pid);
    out_r.reset();
    err_r.reset();
    reap(true);
    if (interrupted) throw KeyboardInterrupt("Program has been interrupted");
    return result;
}

ProcessSession::ProcessSession(const std::vector<std::string>& argv, const ProcessOptions& options)
    : timeout_(options.timeout) {
    PreparedCommand command = prepare_command(argv, options);
    // A socket for its input: a write to a child that has ended fails (MSG_NOSIGNAL) instead of
    // raising SIGPIPE in this process.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw OSError(fmt::format("cannot create the input of '{}': {}", argv[0], std::strerror(errno)));
    Fd ours(ends[0]), theirs(ends[1]);
    auto [out_r, out_w] = make_pipe();
    auto [err_r, err_w] = make_pipe();
    pid_ = spawn_child(command, theirs.get(), out_w.get(), err_w.get());
    ended_.argv = argv;
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    in_ = ours.release();
    out_ = out_r.release();
    err_ = err_r.release();
}

ProcessSession::~ProcessSession() {
    if (pid_ > 0) end_child(nullptr);
}

std::string ProcessSession::close() {
    std::string rest = take_stderr();
    if (pid_ > 0) end_child(&rest);
    return rest;
}

void ProcessSession::end_child(std::string* err_into) {
    // The end of its input ends the child; its last words are read meanwhile (standard error
    // into `err_into`, or dropped), so that a full pipe cannot hold it.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < limit) {
        std::vector<pollfd> fds;
        for (int fd : {out_, err_})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
        for (const auto& p : fds)
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_ready(p.fd, p.fd == err_ ? err_into : nullptr);
    }
    bool reaped = false;
    while (!(reaped = reap_child(pid_, false, ended_)) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reaped) {
        finish();
        return;
    }
    for (int* fd : {&out_, &err_})
        if (*fd >= 0) ::close(*fd);
    out_ = err_ = -1;
    pid_ = -1;
}

void ProcessSession::drain_stderr() {
    // Only what the pipe holds now: no wait for more.
    while (err_ >= 0) {
        pollfd p{err_, POLLIN, 0};
        const int rc = ::poll(&p, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        const std::size_t before = stderr_.size();
        const int fd = err_;
        read_ready(fd, &stderr_);
        if (err_ == fd && stderr_.size() == before) return;  // interrupted read: taken next time
    }
}

void ProcessSession::read_ready(int fd, std::string* into) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        ::close(fd);
        (fd == out_ ? out_ : err_) = -1;
    } else if (into) {
        into->append(buffer, static_cast<std::size_t>(n));
    }
}

void ProcessSession::finish() {
    kill_group(pid_);
    for (int* fd : {&in_, &out_, &err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    reap_child(pid_, true, ended_);
    pid_ = -1;
}

bool ProcessSession::check_running() {
    if (pid_ > 0 && reap_child(pid_, false, ended_)) {
        for (int* fd : {&in_, &out_, &err_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        pid_ = -1;
    }
    return pid_ > 0;
}

std::string ProcessSession::take_stderr() {
    // Also what the pipe holds now, written while no request was waiting.
    drain_stderr();
    std::string text;
    text.swap(stderr_);
    return text;
}

std::optional<std::string> ProcessSession::request(std::string_view request) {
    if (pid_ <= 0) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // What it wrote to standard error before this answer goes with it, though the
            // answer was read first.
            drain_stderr();
            return line;
        }
        if (timeout_ && std::chrono::steady_clock::now() - start >= *timeout_) {
            finish();
            ended_.timed_out = true;
            ended_.timeout_seconds = std::chrono::duration<double>(*timeout_).count();
            return std::nullopt;
        }
        if (interrupt_requested()) {
            finish();
            throw KeyboardInterrupt("Program has been interrupted");
        }
        if (out_ < 0 && err_ < 0) {
            // Both outputs closed: the child has ended, or is ending.
            if (reap_child(pid_, false, ended_)) {
                if (in_ >= 0) ::close(in_);
                in_ = -1;
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::vector<pollfd> fds;
        for (int fd : {out_, err_})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        if (!request.empty() && in_ >= 0) fds.push_back({in_, POLLOUT, 0});
        // Short slices so that a timeout or an interrupt is seen soon.
        if (::poll(fds.data(), fds.size(), 100) < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            finish();
            throw OSError(fmt::format("reading the output of '{}' failed: {}", ended_.argv.front(), std::strerror(e)));
        }
        for (const auto& p : fds) {
            if (p.fd == in_) {
                if (!(p.revents & (POLLOUT | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::send(in_, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
                else if (n < 0 && errno != EINTR && errno != EAGAIN) request = {};  // it reads no more: its end tells
                continue;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_ready(p.fd, p.fd == out_ ? &pending_ : &stderr_);
        }
    }
}

namespace gu {

std::pair<int, std::vector<std::string>> run_shell_cmd(const std::vector<std::string>& cmd_line, Logger* logger,
                                                       const std::optional<fs::path>& cwd) {
    ProcessOptions options;
    options.cwd = cwd;
    options.merge_stderr = true;
    if (logger) {
        logger->debug(fmt::format("run: {}{}", format_command_line(cmd_line),
                                  cwd ? fmt::format(" (in {})", cwd->string()) : std::string()));
        options.on_line = [logger](std::string_view line, bool) { logger->debug(fmt::format("  {}", line)); };
    }
    const ProcessResult r = run_process(cmd_line, options);
    if (logger && !r.ok()) logger->debug(fmt::format("'{}' ended with {}", cmd_line.front(), r.status_text()));
    return {r.returncode(), r.stdout_lines()};
}

int system_call(Logger* logger, const std::vector<std::string>& cmd_line, const std::optional<fs::path>& cwd,
                bool verbose) {
    ProcessOptions options;
    options.cwd = cwd;
    options.merge_stderr = true;
    if (logger) {
        const std::string cmd = fmt::format("run: {}{}", format_command_line(cmd_line),
                                            cwd ? fmt::format(" (in {})", cwd->string()) : std::string());
        if (verbose) logger->info(cmd);
        else logger->debug(cmd);
        options.on_line = [logger, verbose](std::string_view line, bool) {
            if (verbose) logger->info(fmt::format("  {}", line));
            else logger->debug(fmt::format("  {}", line));
        };
    }
    const ProcessResult r = run_process(cmd_line, options);
    if (logger && !r.ok()) logger->debug(fmt::format("'{}' ended with {}", cmd_line.front(), r.status_text()));
    return r.returncode();
}

}  // namespace gu

}  // namespace corvane
