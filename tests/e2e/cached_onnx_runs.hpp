// ONNX Runtime's outputs for a model file and its inputs, through the tests' result cache
// (e2e/result_cache.hpp): the other suite, or another test, that runs the same model bytes on the
// same inputs reads them back instead of starting the runner again. The key holds the model's
// bytes, every input's name, element type, shape and bytes, and the runner: node and the runner
// script by path, size and time stamp, and the ONNX Runtime package by its package.json. A run that
// throws is not kept; errors reach the caller as from onnx_run_many. A miss goes to the program's
// one serving runner (OnnxRunnerServer) rather than a runner per model.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/result_cache.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace corvane::testing_support {

// Runs of one model: per run, name, element type, shape and bytes of each array, each field led by its size.
inline std::string named_arrays_text(const std::vector<NamedArrays>& runs) {
    std::string text;
    add_key_field(text, std::to_string(runs.size()));
    for (const NamedArrays& run : runs) {
        add_key_field(text, std::to_string(run.size()));
        for (const auto& [name, a] : run) {
            add_key_field(text, name);
            add_key_field(text, std::to_string(static_cast<int>(a.dtype())));
            std::string dims;
            for (const std::int64_t d : a.shape()) dims += std::to_string(d) + ",";
            add_key_field(text, dims);
            add_key_field(text, std::string(reinterpret_cast<const char*>(a.bytes()), a.nbytes()));
        }
    }
    return text;
}

// The reverse of named_arrays_text; nullopt when the text is not one whole.
inline std::optional<std::vector<NamedArrays>> named_arrays_from_text(const std::string& text) {
    std::size_t at = 0;
    const auto field = [&]() -> std::optional<std::string> {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 19) return std::nullopt;
        std::size_t n = 0;
        for (std::size_t k = at; k < colon; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            n = n * 10 + static_cast<std::size_t>(text[k] - '0');
        }
        if (n > text.size() - colon - 1 || text.size() - colon - 1 - n < 1 || text[colon + 1 + n] != ';')
            return std::nullopt;
        std::string value = text.substr(colon + 1, n);
        at = colon + 2 + n;
        return value;
    };
    const auto number = [&]() -> std::optional<long long> {
        const auto f = field();
        if (!f || f->empty() || f->size() > 18) return std::nullopt;
        for (char c : *f)
            if (c < '0' || c > '9') return std::nullopt;
        return std::stoll(*f);
    };
    std::vector<NamedArrays> runs;
    const auto count = number();
    if (!count) return std::nullopt;
    for (long long r = 0; r < *count; ++r) {
        const auto arrays = number();
        if (!arrays) return std::nullopt;
        NamedArrays run;
        for (long long k = 0; k < *arrays; ++k) {
            const auto name = field();
            const auto dtype = number();
            const auto dims = field();
            const auto bytes = field();
            if (!name || !dtype || !dims || !bytes) return std::nullopt;
            NdShape shape;
            std::istringstream in(*dims);
            for (std::string d; std::getline(in, d, ',');) shape.push_back(std::stoll(d));
            try {
                run.emplace_back(*name, NdArray::from_bytes(static_cast<DType>(*dtype), shape, bytes->data(), bytes->size()));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        runs.push_back(std::move(run));
    }
    if (at != text.size()) return std::nullopt;
    return runs;
}

// The key of ONNX Runtime's runs of `model`, or nullopt when a part of the runner or the model
// cannot be read.
inline std::optional<std::string> onnx_runs_key(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
    std::filesystem::path found;
    try {
        found = find_reference_runner("onnx_runner.js");
    } catch (const std::exception&) {
        return std::nullopt;  // onnx_run_many says why
    }
    std::error_code ec;
    const std::filesystem::path runner = std::filesystem::canonical(found, ec);
    if (ec) return std::nullopt;
    const std::filesystem::path package = runner.parent_path() / "node_modules" / "onnxruntime-node" / "package.json";
    const auto bytes = read_whole_file(model);
    if (!bytes) return std::nullopt;
    // The tools by their files; the model and the inputs by their bytes.
    return result_key(RunnerConfig{}.node, {"onnx runs", sha256_hex(*bytes), sha256_hex(named_arrays_text(runs))},
                      {runner.string(), package.string()}, {}, {}, {});
}

// One `onnx_runner.js serve` process for all the runs of a test program that miss the cache: a
// runner start (node and ONNX Runtime's native library) is most of a small model's cost, and a
// program may run a few hundred models. Any failure to start it, to talk to it or of a run leaves
// the run to onnx_run_many, which gives the runner's own error, so the outcomes are those of a
// process per model.
class OnnxRunnerServer {
public:
    static OnnxRunnerServer& instance() {
        static OnnxRunnerServer server;
        return server;
    }

    // The outputs of `runs` of `model`, or nullopt when the server cannot give them.
    std::optional<std::vector<NamedArrays>> run_many(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
        // onnx_run_many's own forms: one process per 256 runs, runs without inputs one at a time.
        if (runs.empty() || runs.size() > 256) return std::nullopt;
        for (const NamedArrays& r : runs)
            if (r.empty() && runs.size() > 1) return std::nullopt;
        const std::lock_guard<std::mutex> hold(lock_);
        if (!started() && !start()) return std::nullopt;
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec) /
                                          ("corvane_onnx_serve_" + std::to_string(::getpid()) + "_" + std::to_string(++request_));
        struct Removed {
            std::filesystem::path dir;
            ~Removed() {
                std::error_code e;
                std::filesystem::remove_all(dir, e);
            }
        } removed{tmp};
        try {
            std::filesystem::create_directories(tmp);
            nlohmann::json argv = nlohmann::json::array({"run", model.string()});
            for (std::size_t k = 0; k < runs.size(); ++k) {
                if (k) argv.push_back("--then");
                for (std::size_t i = 0; i < runs[k].size(); ++i) {
                    const std::filesystem::path file = tmp / ("input_" + std::to_string(k) + "_" + std::to_string(i) + ".npy");
                    save_npy(file, runs[k][i].second);
                    argv.push_back("--input");
                    argv.push_back(runs[k][i].first + "=" + file.string());
                }
            }
            argv.push_back("--output-dir");
            argv.push_back((tmp / "out").string());
            const auto line = exchange(argv.dump() + "\n");
            if (!line) return std::nullopt;
            const nlohmann::json reply = nlohmann::json::parse(*line);
            if (reply.at("status").get<int>() != 0) return std::nullopt;
            const nlohmann::json summary = nlohmann::json::parse(reply.at("stdout").get<std::string>());
            std::vector<nlohmann::json> each;
            if (runs.size() == 1) {
                each.push_back(summary);
            } else {
                if (!summary.at("runs").is_array() || summary.at("runs").size() != runs.size()) return std::nullopt;
                for (const auto& r : summary.at("runs")) each.push_back(r);
            }
            std::vector<NamedArrays> outputs;
            for (const auto& r : each) {
                NamedArrays out;
                for (const auto& o : r.at("outputs"))
                    out.emplace_back(o.at("name").get<std::string>(), load_npy(o.at("file").get<std::string>()));
                outputs.push_back(std::move(out));
            }
            return outputs;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // `node` as RunnerConfig names it (the tests' own server: a counting one).
    explicit OnnxRunnerServer(std::string node = RunnerConfig{}.node) : node_(std::move(node)) {}
    // The end of its input ends the server; waited for, so that its seconds count as this program's.
    ~OnnxRunnerServer() { stop(); }
    OnnxRunnerServer(const OnnxRunnerServer&) = delete;
    OnnxRunnerServer& operator=(const OnnxRunnerServer&) = delete;

private:

    bool started() const { return fd_ >= 0; }

    bool start() {
        if (failed_) return false;
        std::string runner;
        try {
            runner = find_reference_runner("onnx_runner.js").string();
        } catch (const std::exception&) {
            failed_ = true;
            return false;
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            failed_ = true;
            return false;
        }
        // Found before the fork: the child only calls what is safe there.
        const std::string node = find_on_path(node_);
        if (node.empty()) {
            ::close(ends[0]);
            ::close(ends[1]);
            failed_ = true;
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(ends[1], 0);
            ::dup2(ends[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            char* const args[] = {const_cast<char*>(node.c_str()), const_cast<char*>(runner.c_str()),
                                  const_cast<char*>("serve"), nullptr};
            ::execv(node.c_str(), args);
            ::_exit(127);
        }
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            failed_ = true;
            return false;
        }
        fd_ = ends[0];
        pid_ = pid;
        return true;
    }

    // Sends a request and reads its reply line; nullopt (and the server stopped, not started
    // again) when it does not answer whole within the runner's usual limit.
    std::optional<std::string> exchange(const std::string& request) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return broken();
            sent += static_cast<std::size_t>(n);
        }
        std::string line;
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30 * 60 * 1000) <= 0) return broken();
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return broken();
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::optional<std::string> broken() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        stop();
        failed_ = true;
        return std::nullopt;
    }

    void stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    std::string node_;
    std::mutex lock_;
    int fd_ = -1;
    pid_t pid_ = -1;
    bool failed_ = false;
    unsigned long request_ = 0;
    std::string pending_;
};

// onnx_run_many through the program's server; CORVANE_TEST_ONNX_SERVE=0 starts a runner per model
// as before (a benchmark's comparison).
inline std::vector<NamedArrays> served_onnx_run_many(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
    const char* off = std::getenv("CORVANE_TEST_ONNX_SERVE");
    if (off == nullptr || std::string(off) != "0")
        if (auto served = OnnxRunnerServer::instance().run_many(model, runs)) return std::move(*served);
    return onnx_run_many(model, runs);
}

inline std::vector<NamedArrays> cached_onnx_run_many(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
    const auto dir = result_cache_dir();
    const auto key = dir ? onnx_runs_key(model, runs) : std::nullopt;
    if (!key) return served_onnx_run_many(model, runs);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / *key;
    if (const auto hit = read_result_entry(entry))
        if (auto outputs = named_arrays_from_text(hit->out); outputs && outputs->size() == runs.size()) return *outputs;
    std::vector<NamedArrays> outputs = served_onnx_run_many(model, runs);
    RunResult kept;
    kept.status = 0;
    kept.out = named_arrays_text(outputs);
    write_result_entry(entry, kept);
    return outputs;
}

inline NamedArrays cached_onnx_run(const std::filesystem::path& model, const NamedArrays& inputs) {
    return cached_onnx_run_many(model, {inputs}).at(0);
}

// tests/fixtures/onnx/compare_outputs.py --serve processes, reused by the program's comparisons: an
// interpreter start with its numpy and onnx imports is most of a comparison's time, and a program
// compares up to a few hundred validations. One process per comparison running at once (the tests
// compare from several threads). A comparison the served form cannot give (a process that does not
// start, dies, or answers no whole reply; an argument that is no UTF-8 text) runs alone as before, so
// its outcome is always the script's own; a process that died is replaced for the next comparison.
class CompareOutputsServer {
public:
    static CompareOutputsServer& instance() {
        static CompareOutputsServer server;
        return server;
    }

    // `python` runs `script`; the tests' own servers count their starts.
    explicit CompareOutputsServer(std::string python = "/usr/bin/python3",
                                  std::string script = std::string(CORVANE_FIXTURES_DIR) + "/onnx/compare_outputs.py")
        : python_(std::move(python)), script_(std::move(script)) {}
    CompareOutputsServer(const CompareOutputsServer&) = delete;
    CompareOutputsServer& operator=(const CompareOutputsServer&) = delete;

    // What `python script args...` returns and prints.
    RunResult run(const std::vector<std::string>& args) {
        if (auto served = serve(args)) return std::move(*served);
        std::vector<std::string> alone = {script_};
        alone.insert(alone.end(), args.begin(), args.end());
        return run_program(python_, alone);
    }

    const std::string& python() const { return python_; }
    const std::string& script() const { return script_; }

private:
    std::optional<RunResult> serve(const std::vector<std::string>& args) {
        std::string request;
        try {
            request = nlohmann::json(args).dump() + "\n";
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        std::unique_ptr<ProcessSession> session = take();
        if (!session) return std::nullopt;
        const std::optional<std::string> line = session->request(request);
        session->take_stderr();
        if (!line) return std::nullopt;  // it ended: dropped, the next comparison starts another
        std::optional<RunResult> r;
        try {
            const nlohmann::json reply = nlohmann::json::parse(*line);
            RunResult got;
            got.status = reply.at("status").get<int>();
            got.out = reply.at("stdout").get<std::string>();
            got.err = reply.at("stderr").get<std::string>();
            r = std::move(got);
        } catch (const std::exception&) {
            return std::nullopt;  // not the served form's reply: this process is not trusted again
        }
        give_back(std::move(session));
        return r;
    }

    // An idle process, or a new one; null when none starts (then no further tries).
    std::unique_ptr<ProcessSession> take() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (failed_) return nullptr;
            if (!idle_.empty()) {
                std::unique_ptr<ProcessSession> s = std::move(idle_.back());
                idle_.pop_back();
                return s;
            }
        }
        try {
            ProcessOptions options;
            options.timeout = std::chrono::minutes(10);
            return std::make_unique<ProcessSession>(std::vector<std::string>{python_, script_, "--serve"}, options);
        } catch (const std::exception&) {
            const std::lock_guard<std::mutex> hold(lock_);
            failed_ = true;
            return nullptr;
        }
    }

    void give_back(std::unique_ptr<ProcessSession> session) {
        if (!session->running()) return;
        const std::lock_guard<std::mutex> hold(lock_);
        idle_.push_back(std::move(session));
    }

    std::string python_;
    std::string script_;
    std::mutex lock_;
    std::vector<std::unique_ptr<ProcessSession>> idle_;
    bool failed_ = false;
};

// compare_outputs.py with `args` (its arguments after the script) through the program's server;
// CORVANE_TEST_COMPARE_SERVE=0 starts the script once per comparison (a benchmark's comparison).
inline RunResult compare_outputs_run(const std::vector<std::string>& args) {
    const char* off = std::getenv("CORVANE_TEST_COMPARE_SERVE");
    CompareOutputsServer& server = CompareOutputsServer::instance();
    if (off != nullptr && std::string(off) == "0") {
        std::vector<std::string> alone = {server.script()};
        alone.insert(alone.end(), args.begin(), args.end());
        return run_program(server.python(), alone);
    }
    return server.run(args);
}

// tests/fixtures/onnx/compare_outputs.py (`options` first, --step say) on a validation's
// network_val_io.npz and the expected outputs, through the result cache. The .npz counts by its
// members (names, element types, shapes, bytes), not by its file, whose zip entries carry the time
// they were written; the expected outputs by their file names and bytes (the folders are the
// suite's own temporary ones; the script's output names no file). A file that does not read means
// no caching (the script says what is wrong with it).
inline RunResult cached_compare_outputs(const std::filesystem::path& npz, const std::vector<std::string>& options,
                                        const std::vector<std::filesystem::path>& expected) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/onnx/compare_outputs.py";
    std::vector<std::string> args = options;
    args.push_back(npz.string());
    for (const auto& e : expected) args.push_back(e.string());
    const auto dir = result_cache_dir();
    std::optional<std::string> key;
    if (dir) {
        try {
            std::vector<std::string> key_args = {"compare_outputs"};
            key_args.insert(key_args.end(), options.begin(), options.end());
            key_args.push_back(sha256_hex(named_arrays_text({load_npz(npz)})));
            bool readable = true;
            for (const auto& e : expected) {
                std::ifstream in(e, std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                readable = readable && in && !in.bad();
                key_args.push_back(e.filename().string() + " " + sha256_hex(bytes.str()));
            }
            if (readable) key = result_key(python, key_args, {script}, {}, {}, {});
        } catch (const std::exception&) {
            key.reset();
        }
    }
    if (!key) return compare_outputs_run(args);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / *key;
    if (auto hit = read_result_entry(entry)) return *hit;
    RunResult r = compare_outputs_run(args);
    if (r.status == 0) write_result_entry(entry, r);
    return r;
}

}  // namespace corvane::testing_support
