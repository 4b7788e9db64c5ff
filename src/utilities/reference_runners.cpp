/*
 * Runs models in outside reference engines (TFLite, Arm NN, ONNX Runtime and a Keras script) as
 * child processes and turns their answers into arrays. A run saves its inputs into a temporary
 * folder, passes the paths on the command line, parses the JSON summary the runner prints, and
 * loads the output files before the folder is removed. The free functions start a process per
 * command; the session classes keep one serving process and fall back to a command of its own when
 * a request cannot be served. Sessions and the Keras functions can also take answers from a store,
 * under keys built from the runner's files, the model's bytes and the inputs. The ONNX helpers
 * after them rewrite models so that the runner can load them or show inner values, and decode
 * serialised tensors.
 */
#include "utilities/reference_runners.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "core/logging.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/cache_key.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// These names have three uses: the file looked up in the reference folder, the runner's name in
// error messages, and the value compared when exit status 3 has to be told apart from an ordinary
// failure.
const char* const kArmnnRunner = "armnn_tflite_runner";
const char* const kTfliteRunner = "tflite_runner.js";
const char* const kOnnxRunner = "onnx_runner.js";
const char* const kKerasRunner = "keras_reference.py";

// A private folder for one run's files, removed with everything in it at the end.
class TempDir {
public:
    // mkdtemp replaces the six X in place, so it needs a writable buffer; tmpl then holds the name
    // of the folder it made, which path_ keeps. A new name per object lets several runs go side by
    // side without meeting in their input and output files.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-ref-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw OSError(fmt::format("cannot create a temporary folder in '{}': {}",
                                      fs::temp_directory_path().string(), std::strerror(errno)));
        path_ = tmpl;
    }
    // Two objects with the same path would both remove the folder, and the first to end would take
    // the files from under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The error_code form reports a failed removal through ec instead of throwing a filesystem
    // error, which matters because this destructor also runs while another exception is on its way
    // up. A folder that cannot be removed is left behind.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Without terminal colour sequences (ESC '[' ... final letter).
std::string strip_ansi(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For ESC[31mred followed by ESC[0m the result is "red": i jumps past ESC and '[', the
        // inner loop stops on the final 'm', and the outer loop's step moves over it. A sequence
        // cut off by the end of the text is dropped up to that end. An ESC without '[' after it is
        // copied.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The last few lines of a runner's standard error, on one line.
std::string stderr_tail(const std::string& text) {
    // Colour sequences have to go before the control bytes do: the filter below removes ESC on its
    // own, and would leave the rest of a sequence, such as "[31m", in the message.
    auto lines = split_output_lines(strip_ansi(text));
    std::vector<std::string> kept;
    for (auto& l : lines) {
        // Engines print some codes as raw bytes: keep the report's text printable.
        std::erase_if(l, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
        // Blank lines are left out before the last lines are counted, so they do not use up places
        // in the short report.
        if (l.find_first_not_of(" \t") != std::string::npos) kept.push_back(l);
    }
    const std::size_t first = kept.size() > 5 ? kept.size() - 5 : 0;
    std::string out;
    for (std::size_t i = first; i < kept.size(); ++i) out += (out.empty() ? "" : " | ") + kept[i];
    return out;
}

// Runs one runner command; any way of ending other than exit status 0 is a RuntimeError.
ProcessResult run_runner(const std::string& runner, const fs::path& model, const std::vector<std::string>& argv,
                         const RunnerConfig& config) {
    // The timeout comes from the configuration. Standard error goes to the debug log line by line
    // whether or not the run succeeded, so an engine's warnings can be found for a good run too;
    // the exception carries only the tail of it.
    ProcessOptions options;
    options.timeout = config.timeout;
    if (config.logger) config.logger->debug(fmt::format("reference run: {}", format_command_line(argv)));
    ProcessResult r = run_process(argv, options);
    if (config.logger)
        for (const auto& line : r.stderr_lines()) config.logger->debug(fmt::format("  {}", line));
    if (!r.ok()) {
        const std::string tail = stderr_tail(r.stderr_data);
        // Exit status 3 is how the two TFLite runners say that they cannot read the model. It gets
        // an exception type of its own so that a caller can tell it from a run that broke; from
        // the ONNX and Keras runners the same status is an ordinary failure.
        if (r.exit_code == 3 && (runner == kArmnnRunner || runner == kTfliteRunner))
            throw ReferenceUnreadableModelError(fmt::format("reference runner {} cannot read '{}'{}", runner, model.string(),
                                                            tail.empty() ? "" : ": " + tail));
        throw RuntimeError(fmt::format("reference runner {} failed on '{}': {}{}", runner, model.string(),
                                       r.status_text(), tail.empty() ? "" : ": " + tail));
    }
    return r;
}

// Turns the JSON library's exceptions into a RuntimeError that names the runner and the model. The
// sessions' info methods rely on that type: they catch it to discard a kept answer that does not
// parse and ask the runner again.
json parse_runner_json(const std::string& runner, const fs::path& model, const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw RuntimeError(fmt::format("reference runner {} gave unreadable output on '{}': {}", runner,
                                       model.string(), e.what()));
    }
}

// Missing required keys and values of the wrong type leave here as json::exception. The caller,
// model_info_from_json, turns them into a RuntimeError, so a new caller needs a handler of the
// same kind.
RunnerTensorInfo tensor_info_from_json(const json& j) {
    RunnerTensorInfo t;
    t.name = j.at("name").get<std::string>();
    t.is_tensor = j.value("is_tensor", true);
    if (j.contains("index")) t.index = j.at("index").get<std::int64_t>();
    // A value that is not a tensor need not state a type or shape, so reading stops before the
    // required keys below. Its dtype stays unset, which tflite_run_with tests before it uses the
    // entry.
    if (!t.is_tensor) return t;
    t.dtype_name = j.at("dtype").get<std::string>();
    t.dtype = dtype_from_name(t.dtype_name);
    for (const auto& d : j.at("shape")) {
        // Both branches add one entry to shape and one to dim_names, so the two stay the same
        // length. The dimensions [1, "N", null] give the shape [1, -1, -1] and the names "", "N"
        // and "null": a string is taken as it is, anything else as its JSON text.
        if (d.is_number_integer()) {
            t.shape.push_back(d.get<std::int64_t>());
            t.dim_names.emplace_back();
        } else {
            t.shape.push_back(-1);
            t.dim_names.push_back(d.is_string() ? d.get<std::string>() : d.dump());
        }
    }
    // The pair is the scale followed by the zero point. Reading a const json with operator[]
    // requires that the key exists, which the contains() test has settled; without the key the
    // fields keep their defaults.
    if (j.contains("quantization")) {
        t.scale = j["quantization"].at(0).get<double>();
        t.zero_point = j["quantization"].at(1).get<std::int64_t>();
    }
    // The list form holds several scales and zero points together with the axis they run along. It
    // is read apart from the single pair above, so a tensor may have either, both or neither.
    if (j.contains("quantization_parameters")) {
        const auto& q = j["quantization_parameters"];
        t.scales = q.at("scales").get<std::vector<double>>();
        t.zero_points = q.at("zero_points").get<std::vector<std::int64_t>>();
        t.quantized_dimension = q.at("quantized_dimension").get<int>();
    }
    return t;
}

// The runtime text may be missing and is then empty, but both tensor lists are required. Their
// order is kept as printed, because tflite_run_with matches arrays and output files to these
// entries by position.
RunnerModelInfo model_info_from_json(const std::string& runner, const fs::path& model, const json& j) {
    try {
        RunnerModelInfo info;
        info.runtime = j.value("runtime", std::string());
        for (const auto& t : j.at("inputs")) info.inputs.push_back(tensor_info_from_json(t));
        for (const auto& t : j.at("outputs")) info.outputs.push_back(tensor_info_from_json(t));
        return info;
    } catch (const json::exception& e) {
        throw RuntimeError(fmt::format("reference runner {} gave unreadable output on '{}': {}", runner,
                                       model.string(), e.what()));
    }
}

// A configured program replaces the lookup in the reference folder altogether. Its existence is
// not tested here, whereas find_reference_runner throws when the file is not there.
fs::path runner_program(const std::string& name, const RunnerConfig& config) {
    return config.program ? *config.program : find_reference_runner(name);
}

std::vector<std::string> onnx_command(const RunnerConfig& config) {
    return {config.node, runner_program(kOnnxRunner, config).string()};
}

// Failing to open the file is an OSError; a file without content gives an empty vector, and the
// caller's size checks decide whether that is acceptable.
std::vector<char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // One test serves for opening and writing, since a stream that failed to open stays failed
    // through the write.
    if (!out) throw OSError(fmt::format("cannot write '{}'", path.string()));
}

// The summary names files that the runner wrote into the caller's temporary folder, so this has to
// be called while that folder still exists. Just the JSON errors are reworded; what load_npy
// throws for a bad file passes through as it is.
NamedArrays read_named_outputs(const std::string& runner, const fs::path& model, const json& summary) {
    NamedArrays out;
    try {
        for (const auto& o : summary.at("outputs"))
            out.emplace_back(o.at("name").get<std::string>(), load_npy(o.at("file").get<std::string>()));
    } catch (const json::exception& e) {
        throw RuntimeError(fmt::format("reference runner {} gave unreadable output on '{}': {}", runner,
                                       model.string(), e.what()));
    }
    return out;
}

}  // namespace

fs::path reference_runners_dir() {
    // A variable that is set but empty counts as not set, so it cannot turn into an empty path
    // that would make the lookup depend on the working directory.
    if (const char* env = std::getenv("CORVANE_REFERENCE_DIR"); env && *env) return fs::path(env);
    return gu::installation_root() / "reference";
}

fs::path find_reference_runner(const std::string& name) {
    const fs::path dir = reference_runners_dir();
    const fs::path p = dir / name;
    // With the error_code form, a folder that cannot be looked into ends in the same "not found"
    // message as a missing file, instead of a filesystem exception.
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        throw FileNotFoundError(fmt::format("reference runner '{}' not found in '{}' (it is built with the "
                                            "project when its libraries are installed: scripts/setup)",
                                            name, dir.string()));
    return p;
}

// ---- TFLite ----

TfliteEngine tflite_engine_from_name(const std::string& name) {
    // The comparison uses a lower-case copy, so "ArmNN" selects Arm NN, while the error message
    // quotes the name as it was given. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    std::string n = name;
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n == "exact") return TfliteEngine::EXACT;
    if (n == "tflite") return TfliteEngine::TFLITE;
    if (n == "armnn") return TfliteEngine::ARMNN;
    throw ValParamError(fmt::format("validate.reference: '{}' is no TFLite reference engine; accepted values: "
                                    "exact (integer kernels as TFLite Micro's reference kernels, the default), "
                                    "tflite (TFLite's interpreter), armnn (Arm NN's reference backend)",
                                    name));
}

// The texts returned are the ones tflite_engine_from_name accepts, so a name can be turned into an
// engine and back; change the two together. The default branch stands for TFLITE, and an engine
// added without a case of its own would be named "tflite" too.
const char* tflite_engine_name(TfliteEngine engine) {
    switch (engine) {
        case TfliteEngine::EXACT: return "exact";
        case TfliteEngine::ARMNN: return "armnn";
        default: return "tflite";
    }
}

namespace {

// Also serves as the guard against the exact engine: the paths that build or run a TFLite runner
// command pass through here, so asking for that engine fails before a process is started.
const char* tflite_runner_name(TfliteEngine engine) {
    // The exact engine runs in process (its caller runs it); no runner stands for it.
    if (engine == TfliteEngine::EXACT)
        throw AssertionError("the exact TFLite reference runs in process, not as a reference runner");
    return engine == TfliteEngine::ARMNN ? kArmnnRunner : kTfliteRunner;
}

// The command that starts the engine's runner: a program, or a node script.
std::vector<std::string> tflite_command(TfliteEngine engine, const RunnerConfig& config) {
    const std::string program = runner_program(tflite_runner_name(engine), config).string();
    if (engine == TfliteEngine::ARMNN) return {program};
    return {config.node, program};
}

}  // namespace

RunnerModelInfo armnn_tflite_info(const fs::path& model, const RunnerConfig& config) {
    return tflite_reference_info(TfliteEngine::ARMNN, model, config);
}

std::vector<NdArray> armnn_tflite_run(const fs::path& model, const std::vector<NdArray>& inputs,
                                      const RunnerConfig& config) {
    return tflite_reference_run(TfliteEngine::ARMNN, model, inputs, config);
}


RunnerModelInfo tflite_reference_info(TfliteEngine engine, const fs::path& model, const RunnerConfig& config) {
    const char* const runner = tflite_runner_name(engine);
    std::vector<std::string> argv = tflite_command(engine, config);
    argv.insert(argv.end(), {"info", model.string()});
    const ProcessResult r = run_runner(runner, model, argv, config);
    // The whole of standard output is parsed as one JSON document, so a stray message printed
    // there makes the answer unreadable. Messages from a runner belong on standard error.
    return model_info_from_json(runner, model, parse_runner_json(runner, model, r.stdout_data));
}

// A serving runner process and what tells whose its standard error is. A serving runner writes
// a mark line on standard error as it takes each command (its number, from one), so that what it
// writes after an answer, before it takes the next command, stays that answer's command's: the
// pipes are read apart, and a line written after the answer may come with the next one.
struct ServedRunner {
    // Null until the first command, and again after end_served. A process that has died can stay
    // here until the next command notices it and replaces it.
    std::unique_ptr<ProcessSession> process;
    // Counts the processes started over the session's whole life. Unlike the fields below, it is
    // not reset when a new process takes over.
    unsigned starts = 0;
    // Commands sent to `process` (the number of the last one).
    unsigned sent = 0;
    // The runner marks its commands (a runner without marks has each command's standard error
    // counted as that command's), and the command whose text follows the last mark read.
    bool marked = false;
    unsigned owner = 0;
    // The start of a line that may be a mark split by a read.
    std::string carry;
    // The last command: the runner it went to, its model and command line.
    std::string last_runner, last_model, last_line;
};

namespace {

// A mark is this text followed by a decimal number and a line end. split_served_stderr looks at
// the first byte alone to judge whether an unfinished line may still become a mark, so the text
// has to keep starting with 0x1e.
constexpr std::string_view kServeMark = "\x1eserve: command ";

// Text the runner of `served` wrote to standard error, split at its marks: command `current`'s
// into `mine`, that of the commands before it into `earlier`. `whole` takes a last line without
// line end as it is (the runner ended, or no more is coming for it).
void split_served_stderr(ServedRunner& served, std::string text, unsigned current, std::string& mine,
                         std::string& earlier, bool whole) {
    // Text held back by the last call goes in front, which makes a mark cut in two whole again.
    // Ownership also carries over: with owner 2 from an earlier read and current 3, the lines
    // "late", mark 3, "new" put "late" into `earlier` and "new" into `mine`. Until a first mark
    // has been seen, the text goes into `mine`.
    text.insert(0, served.carry);
    served.carry.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        // The limit leaves room for the ten digits of a 32-bit number and the line end; a longer
        // line cannot be a mark and is passed on. If one read ends in the byte 0x1e and "serve:
        // com", that piece waits, and "mand 3" with its line end in the next read completes the
        // mark of command 3.
        if (nl == std::string::npos && !whole && text[start] == '\x1e' &&
            std::string_view(text).substr(start).size() < kServeMark.size() + 12) {
            served.carry = text.substr(start);  // perhaps a mark, its end in the next read
            break;
        }
        // The line end stays with the line, so the collected texts can be joined and split into
        // lines again later.
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end;
        if (line.starts_with(kServeMark)) {
            // Digits are read up to the first other character, which is the line end in a complete
            // mark. A line that has the prefix but no digit after it is treated as ordinary text
            // and kept.
            unsigned n = 0;
            bool number = false;
            for (char ch : line.substr(kServeMark.size())) {
                if (ch < '0' || ch > '9') break;
                n = n * 10 + unsigned(ch - '0');
                number = true;
            }
            if (number) {
                served.marked = true;
                served.owner = n;
                // The mark itself is dropped from both texts. The owner stays set after this call,
                // since the next read may go on with the same command's messages.
                continue;
            }
        }
        (served.marked && served.owner < current ? earlier : mine).append(line);
    }
}

// Logs what the last command's runner wrote after its answer, under that command.
void log_late_stderr(const ServedRunner& served, const std::string& text, const RunnerConfig& config) {
    // The heading is built from the last_ fields, so this has to run before they are overwritten
    // with the next command. White space alone is not worth a heading.
    if (!config.logger || text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    config.logger->debug(fmt::format("reference runner {} after its answer on '{}' ({}):", served.last_runner,
                                     served.last_model, served.last_line));
    for (const auto& l : split_output_lines(text)) config.logger->debug(fmt::format("  {}", l));
}

// Ends the runner of `served`, its last messages logged under its last command.
void end_served(ServedRunner& served, const RunnerConfig& config) noexcept {
    // Both session destructors call this, hence noexcept and the handler below. A session that
    // never sent a command has no process and nothing to end.
    if (!served.process) return;
    try {
        std::string mine, earlier;
        // The number after the last one sent is greater than that of any command so far, so marked
        // text lands in `earlier` and unmarked text in `mine`; joining the two loses nothing. No
        // further read will follow, so an unfinished line is taken as it stands.
        split_served_stderr(served, served.process->close(), served.sent + 1, mine, earlier, true);
        log_late_stderr(served, earlier + mine, config);
    } catch (const std::exception&) {
        // Its end is not worth a failure: the answers stand.
    }
    // Outside the try block, so the process is let go even when closing it threw; a second call
    // then returns at once.
    served.process.reset();
}

// One command sent to a serving runner (`serve_argv` starts it when none runs): what the command
// prints, or its failure raised as run_runner raises that of the command run alone. Nullopt when
// the arguments cannot go in a request (the command then runs alone).
std::optional<std::string> served_command(ServedRunner& served, const RunnerConfig& config, const char* runner,
                                          const std::vector<std::string>& serve_argv,
                                          const std::vector<std::string>& alone,
                                          const std::vector<std::string>& args, const fs::path& model) {
    std::string request;
    try {
        // A request is one line. dump() without indentation escapes line breaks inside strings, so
        // the one added here is the only one and ends the request. This happens before the process
        // is touched, so returning without a value leaves the session as it was.
        request = json(args).dump() + "\n";
    } catch (const json::exception&) {
        return std::nullopt;  // a name that is no UTF-8 text: the command runs alone
    }
    std::unique_ptr<ProcessSession>& process = served.process;
    if (process) {
        // Written before this command was sent: the last command's, whatever the marks say.
        std::string mine, earlier;
        split_served_stderr(served, process->take_stderr(), served.sent + 1, mine, earlier, false);
        log_late_stderr(served, earlier + mine, config);
    }
    if (config.logger) config.logger->debug(fmt::format("reference run: {}", format_command_line(alone)));
    // A runner that ended while idle never saw this command: another one takes it.
    if (!process || !process->check_running()) {
        // A runner that died while idle is closed first, so that its last messages are logged
        // under its last command before the counters and the carry are cleared.
        if (process) end_served(served, config);
        ProcessOptions options;
        options.timeout = config.timeout;
        process = std::make_unique<ProcessSession>(serve_argv, options);
        // Counted after the constructor has returned, so a start that throws does not count.
        ++served.starts;
        // Numbers and marks belong to one process, and a new one counts its commands from one
        // again. A carry left from the old process would be put in front of the new one's first
        // message.
        served.sent = 0;
        served.marked = false;
        served.owner = 0;
        served.carry.clear();
    }
    // This has to stay equal to the number the runner gives the command in its mark, so it goes up
    // once for each request written and not for commands that run alone.
    const unsigned number = ++served.sent;
    const std::optional<std::string> line = process->request(request);
    std::string errors, late;
    // When no answer line came, nothing more is expected on standard error either, and a last line
    // without an end is taken as it is instead of being held for another read.
    split_served_stderr(served, process->take_stderr(), number, errors, late, !line);
    log_late_stderr(served, late, config);
    // Set after the late text has been logged, because until then these fields still have to name
    // the command before this one.
    served.last_runner = runner;
    served.last_model = model.string();
    served.last_line = format_command_line(alone);
    const auto log_errors = [&] {
        if (config.logger)
            for (const auto& l : split_output_lines(errors)) config.logger->debug(fmt::format("  {}", l));
    };
    // Returns the exception instead of throwing it, so that each use reads as a throw and the flow
    // at the call is plain. The full messages are logged first, since the exception quotes only
    // their tail.
    const auto fail = [&](const std::string& status) {
        log_errors();
        const std::string tail = stderr_tail(errors);
        return RuntimeError(fmt::format("reference runner {} failed on '{}': {}{}", runner, model.string(), status,
                                        tail.empty() ? "" : ": " + tail));
    };
    // No line means the process gave no answer, and its way of ending becomes the message. The
    // process object stays in place; the next command finds it no longer running and starts
    // another.
    if (!line) throw fail(process->ended().status_text());
    // An answer is an object with a status and, depending on it, one text: {"status": 0, "stdout":
    // "..."} for success, or another status with "stderr". The latter is added to what came
    // through the pipe, so both appear in the log and in the error's tail.
    int status = -1;
    std::string printed;
    try {
        const json reply = json::parse(*line);
        status = reply.at("status").get<int>();
        if (status == 0) printed = reply.at("stdout").get<std::string>();
        else errors += reply.at("stderr").get<std::string>();
    } catch (const json::exception& e) {
        throw RuntimeError(fmt::format("reference runner {} gave unreadable output on '{}': {}", runner,
                                       model.string(), e.what()));
    }
    // Mirrors run_runner, so that a caller sees the same exception type whether the command was
    // served or ran alone. The names are compared by content because runner is a plain character
    // pointer.
    if (status == 3 && std::strcmp(runner, kTfliteRunner) == 0) {
        log_errors();
        const std::string tail = stderr_tail(errors);
        throw ReferenceUnreadableModelError(fmt::format("reference runner {} cannot read '{}'{}", runner,
                                                        model.string(), tail.empty() ? "" : ": " + tail));
    }
    // A failed command is not the end of the process: it keeps running and can take the next
    // request.
    if (status != 0) throw fail(fmt::format("exit status {}", status));
    log_errors();
    return printed;
}

}  // namespace

namespace {

// A run of `model` on `inputs` checked against `info`, the runner's arguments after its program
// given to `exec`, which returns what the runner printed.
std::vector<NdArray> tflite_run_with(const char* kRunner, const fs::path& model, const std::vector<NdArray>& inputs,
                                     const RunnerModelInfo& info,
                                     const std::function<std::string(const std::vector<std::string>&)>& exec) {
    if (inputs.size() != info.inputs.size())
        throw ValueError(fmt::format("'{}' has {} input(s), {} array(s) given", model.string(), info.inputs.size(),
                                     inputs.size()));
    TempDir tmp;
    std::vector<std::string> argv = {"run", model.string()};
    // Minus one means that no input has set the count yet. The first input sets it and the others
    // have to agree.
    std::int64_t samples = -1;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const RunnerTensorInfo& t = info.inputs[i];
        // Types have to match exactly, because the bytes go to the runner unconverted and without
        // a header that could tell it otherwise.
        if (!t.dtype || *t.dtype != inputs[i].dtype())
            throw ValueError(fmt::format("input {} ('{}') of '{}' is {}, the array given is {}", i, t.name,
                                         model.string(), t.dtype_name, dtype_name(inputs[i].dtype())));
        // An array may hold several samples of the declared shape. For [1, 28, 28, 1] one is 784:
        // 7840 elements give n = 10, while 7900 also divide to 10 but 10 * 784 is not 7900, so
        // they are refused. Element counts decide, not the array's own shape. Testing one first
        // avoids a division by zero.
        const std::int64_t one = shape_size(t.shape);
        const std::int64_t n = one > 0 ? inputs[i].size() / one : 0;
        if (one <= 0 || n == 0 || n * one != inputs[i].size())
            throw ValueError(fmt::format("input {} ('{}') of '{}' takes samples of shape {}, the array given has "
                                         "shape {}",
                                         i, t.name, model.string(), shape_str(t.shape), shape_str(inputs[i].shape())));
        if (samples >= 0 && n != samples)
            throw ValueError(fmt::format("the inputs of '{}' hold different sample counts ({} and {})",
                                         model.string(), samples, n));
        samples = n;
        const fs::path file = tmp.path() / fmt::format("input_{}.bin", i);
        // The file holds bare element bytes. The number i in its name keeps the inputs apart, and
        // the order of the --input arguments follows the model's order of inputs.
        write_bytes(file, inputs[i].bytes(), inputs[i].nbytes());
        argv.insert(argv.end(), {"--input", file.string()});
    }
    const fs::path out_dir = tmp.path() / "out";
    argv.insert(argv.end(), {"--output-dir", out_dir.string()});
    // The command runs inside exec, and its files are read below, so `tmp` has to outlive both. It
    // does not matter here whether exec used a serving process or one of its own.
    const json summary = parse_runner_json(kRunner, model, exec(argv));

    std::vector<NdArray> outputs;
    for (std::size_t o = 0; o < info.outputs.size(); ++o) {
        const RunnerTensorInfo& t = info.outputs[o];
        // Raised as a failure of the run and not of the arguments: the caller cannot help it that
        // the model gives an element type without an array counterpart.
        if (!t.dtype)
            throw RuntimeError(fmt::format("output {} ('{}') of '{}' has the element type {}, which has no array "
                                           "counterpart",
                                           o, t.name, model.string(), t.dtype_name));
        const std::vector<char> data = read_bytes(out_dir / fmt::format("output_{}.bin", o));
        // A model may declare an output shape the run computes otherwise (a strided slice that
        // adds axes declares []): the run's record says what it computed, taken when the bytes
        // written are exactly that many samples of it.
        NdShape shape = t.shape;
        const auto per_sample = [&](const NdShape& one) {
            return std::int64_t(data.size()) == shape_size(one) * samples * std::int64_t(dtype_itemsize(*t.dtype));
        };
        if (const auto& outs = summary.find("outputs"); outs != summary.end() && outs->is_array() && o < outs->size()) {
            const json& rec = (*outs)[o];
            if (rec.contains("shape") && rec["shape"].is_array()) {
                NdShape ran;
                bool ints = true;
                for (const json& d : rec["shape"]) {
                    if (!d.is_number_integer() || d.get<std::int64_t>() < 0) ints = false;
                    else ran.push_back(d.get<std::int64_t>());
                }
                // The recorded shape wins only when the declared one does not explain the byte
                // count and the recorded one does. For one float32 sample of 24 bytes, a declared
                // [1, 4] asks for 16 bytes and a recorded [2, 3] for 24, so [2, 3] is taken. When
                // both fit, the declared shape stays.
                if (ints && ran != shape && !per_sample(shape) && per_sample(ran)) shape = ran;
            }
        }
        // Samples are stacked along the first axis: with 5 samples [1, 10] becomes [5, 10] and [2,
        // 10] becomes [10, 10]. A shape without axes has no first axis to multiply and becomes
        // [5].
        if (samples > 1) {
            if (shape.empty()) shape = {samples};
            else shape[0] *= samples;
        }
        // A model output declared without a shape whose run left no record of its own (as a
        // converter writes an operator that sizes its outputs when it runs, the detection
        // post-process) holds what the interpreter gave it: the samples' whole elements, a row each.
        const std::size_t elem = dtype_itemsize(*t.dtype);
        // Worked through for 2 samples and 80 bytes of float32 with no declared shape: [2] would
        // take 8 bytes, 80 is a multiple of 4 * 2, and 20 elements are more than 2, so each is 10
        // and the shape becomes [2, 10]. With one sample the same bytes give [20].
        if (t.shape.empty() && samples > 0 && elem > 0 &&
            std::int64_t(data.size()) != shape_size(shape) * std::int64_t(elem) &&
            data.size() % (elem * static_cast<std::size_t>(samples)) == 0 &&
            data.size() / elem > static_cast<std::size_t>(samples)) {
            const auto each = static_cast<std::int64_t>(data.size() / elem / static_cast<std::size_t>(samples));
            shape = samples > 1 ? NdShape{samples, each} : NdShape{each};
        }
        // A size that fits none of the shapes tried is the runner's doing, so the ValueError
        // becomes a RuntimeError. In this function ValueError is kept for arrays that the caller
        // passed wrongly.
        try {
            outputs.push_back(NdArray::from_bytes(*t.dtype, shape, data.data(), data.size()));
        } catch (const ValueError& e) {
            throw RuntimeError(fmt::format("reference runner {} wrote output {} of '{}' with the wrong size: {}",
                                           kRunner, o, model.string(), e.message()));
        }
    }
    // The runner's own count has to agree with the one worked out from the inputs. A summary
    // without the count reads as -1 and is refused as well.
    if (summary.value("batches", std::int64_t{-1}) != samples)
        throw RuntimeError(fmt::format("reference runner {} ran {} sample(s) of '{}', {} were given", kRunner,
                                       summary.value("batches", std::int64_t{-1}), model.string(), samples));
    return outputs;
}

}  // namespace

std::vector<NdArray> tflite_reference_run(TfliteEngine engine, const fs::path& model,
                                          const std::vector<NdArray>& inputs, const RunnerConfig& config) {
    const char* const runner = tflite_runner_name(engine);
    // Costs a process of its own before the run. A caller with several runs of one model can avoid
    // that with TfliteRunnerSession, which accepts a description obtained earlier.
    const RunnerModelInfo info = tflite_reference_info(engine, model, config);
    return tflite_run_with(runner, model, inputs, info, [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = tflite_command(engine, config);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_runner(runner, model, argv, config).stdout_data;
    });
}

TfliteRunnerSession::TfliteRunnerSession(TfliteEngine engine, RunnerConfig config)
    : engine_(engine), config_(std::move(config)), served_(std::make_unique<ServedRunner>()) {
    // Called for its exception alone. No process is started by the constructor; that waits for the
    // first command that needs one.
    tflite_runner_name(engine_);  // the exact engine has no runner
}

TfliteRunnerSession::~TfliteRunnerSession() { end_served(*served_, config_); }

unsigned TfliteRunnerSession::starts() const { return served_->starts; }

std::optional<std::string> TfliteRunnerSession::command(const std::vector<std::string>& args, const fs::path& model) {
    // Arm NN's runner has no serve mode: its commands run alone.
    if (engine_ != TfliteEngine::TFLITE) return std::nullopt;
    const auto argv = [&](const std::vector<std::string>& a) {
        std::vector<std::string> v = tflite_command(engine_, config_);
        v.insert(v.end(), a.begin(), a.end());
        return v;
    };
    // The first command line starts the serving process if none is running. The second is what the
    // command would look like alone and serves the log and messages; the request itself carries
    // just args.
    return served_command(*served_, config_, kTfliteRunner, argv({"serve"}), argv(args), args, model);
}

// `printed` hands back the runner's raw text when the command was served and stays empty when it
// ran alone. info() stores that text, so an answer from the command run alone is not kept.
RunnerModelInfo TfliteRunnerSession::info_uncached(const fs::path& model, std::optional<std::string>& printed) {
    printed = command({"info", model.string()}, model);
    if (!printed) return tflite_reference_info(engine_, model, config_);
    return model_info_from_json(kTfliteRunner, model, parse_runner_json(kTfliteRunner, model, *printed));
}

std::vector<NdArray> TfliteRunnerSession::run(const fs::path& model, const std::vector<NdArray>& inputs) {
    return run(model, inputs, info(model));
}

// The same arguments go to either kind of process, so the files written and the summary are read
// the same way. Only when the serving path returns no value is a process started for this one run.
std::vector<NdArray> TfliteRunnerSession::run_uncached(const fs::path& model, const std::vector<NdArray>& inputs,
                                                       const RunnerModelInfo& model_info) {
    const char* const runner = tflite_runner_name(engine_);
    return tflite_run_with(runner, model, inputs, model_info, [&](const std::vector<std::string>& args) {
        std::optional<std::string> printed = command(args, model);
        if (printed) return std::move(*printed);
        std::vector<std::string> argv = tflite_command(engine_, config_);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_runner(runner, model, argv, config_).stdout_data;
    });
}

// ---- ONNX Runtime ----

RunnerModelInfo onnx_info(const fs::path& model, const RunnerConfig& config) {
    std::vector<std::string> argv = onnx_command(config);
    argv.insert(argv.end(), {"info", model.string()});
    const ProcessResult r = run_runner(kOnnxRunner, model, argv, config);
    return model_info_from_json(kOnnxRunner, model, parse_runner_json(kOnnxRunner, model, r.stdout_data));
}

namespace {

// The runner's arguments that set the graph optimisation level; none for the runner's default.
std::vector<std::string> onnx_level_args(const std::string& optimization) {
    if (optimization.empty()) return {};
    return {"--optimization", optimization};
}

// The runner's arguments after its program for one run of `model` (inputs saved into `tmp`).
std::vector<std::string> onnx_run_args(const TempDir& tmp, const fs::path& model, const NamedArrays& inputs,
                                       const std::string& optimization) {
    std::vector<std::string> args = {"run", model.string()};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path file = tmp.path() / fmt::format("input_{}.npy", i);
        save_npy(file, inputs[i].second);
        // ONNX inputs are passed as name=path and so are matched by name, unlike the TFLite
        // runner's inputs, which go by position. The .npy file carries its own type and shape.
        args.insert(args.end(), {"--input", inputs[i].first + "=" + file.string()});
    }
    args.insert(args.end(), {"--output-dir", (tmp.path() / "out").string()});
    for (std::string& a : onnx_level_args(optimization)) args.push_back(std::move(a));
    return args;
}

// A bounded count of runs per command keeps the command line and the temporary files small.
constexpr std::size_t kRunsPerProcess = 256;

// How many runs from `first` on go in one command: up to kRunsPerProcess runs with inputs, or one
// run without (the runner's "--then" separates the inputs of runs, so a run without any goes alone).
std::size_t runs_in_command(const std::vector<NamedArrays>& runs, std::size_t first) {
    // `first` has to be a valid index. The result is at least 1, which the callers' loops need to
    // move on. Runs with 2, 2, 0 and 1 inputs are split into commands of 2, 1 and 1 runs; 600 runs
    // with inputs become 256, 256 and 88.
    if (runs[first].empty()) return 1;
    std::size_t count = 1;
    while (count < kRunsPerProcess && first + count < runs.size() && !runs[first + count].empty()) ++count;
    return count;
}

// The runner's arguments for runs [first, first + count) of `runs`, count above one.
std::vector<std::string> onnx_runs_args(const TempDir& tmp, const fs::path& model, const std::vector<NamedArrays>& runs,
                                        std::size_t first, std::size_t count, const std::string& optimization) {
    std::vector<std::string> args = {"run", model.string()};
    for (std::size_t k = 0; k < count; ++k) {
        // The separator stands between runs and not before the first, so the runner sees the
        // inputs of run 0, "--then", the inputs of run 1, and so on. The output folder and the
        // level follow once for the whole command.
        if (k) args.emplace_back("--then");
        const NamedArrays& inputs = runs[first + k];
        if (inputs.empty())
            throw AssertionError(fmt::format("run {} of '{}' has no inputs: such a run goes in a command alone",
                                             first + k, model.string()));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Both numbers are needed in the name: the runs share one folder, and input 0 of the
            // second run would otherwise overwrite that of the first.
            const fs::path file = tmp.path() / fmt::format("input_{}_{}.npy", k, i);
            save_npy(file, inputs[i].second);
            args.insert(args.end(), {"--input", inputs[i].first + "=" + file.string()});
        }
    }
    args.insert(args.end(), {"--output-dir", (tmp.path() / "out").string()});
    for (std::string& a : onnx_level_args(optimization)) args.push_back(std::move(a));
    return args;
}

// Each run's outputs from what the runner printed for `count` runs (count above one).
std::vector<NamedArrays> onnx_runs_outputs(const fs::path& model, const std::string& printed, std::size_t count) {
    const json summary = parse_runner_json(kOnnxRunner, model, printed);
    // Results are matched to runs by position, so a list of another length cannot be used in part.
    // A command with a single run prints its "outputs" at the top level and is read by
    // read_named_outputs directly.
    if (!summary.contains("runs") || !summary["runs"].is_array() || summary["runs"].size() != count)
        throw RuntimeError(fmt::format("reference runner {} ran {} of the {} runs of '{}'", kOnnxRunner,
                                       summary.contains("runs") ? summary["runs"].size() : 0, count, model.string()));
    std::vector<NamedArrays> all;
    for (const auto& run : summary["runs"]) all.push_back(read_named_outputs(kOnnxRunner, model, run));
    return all;
}

// The runner's command line for the runner arguments `args`.
std::vector<std::string> onnx_argv(const RunnerConfig& config, const std::vector<std::string>& args) {
    std::vector<std::string> argv = onnx_command(config);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

NamedArrays onnx_run(const fs::path& model, const NamedArrays& inputs, const RunnerConfig& config) {
    // Lives until the return statement has loaded the output files, which lie in this folder.
    TempDir tmp;
    const ProcessResult r = run_runner(kOnnxRunner, model,
                                       onnx_argv(config, onnx_run_args(tmp, model, inputs, config.onnx_optimization)), config);
    return read_named_outputs(kOnnxRunner, model, parse_runner_json(kOnnxRunner, model, r.stdout_data));
}

std::vector<NamedArrays> onnx_run_many(const fs::path& model, const std::vector<NamedArrays>& runs,
                                       const RunnerConfig& config) {
    std::vector<NamedArrays> all;
    all.reserve(runs.size());
    // The step uses the count set at the start of the loop body. Each group gets its own temporary
    // folder, removed at the end of its turn, so files of at most one group exist at a time.
    for (std::size_t first = 0, count = 0; first < runs.size(); first += count) {
        count = runs_in_command(runs, first);
        // A single run goes through onnx_run because its summary has another form than that of
        // several runs.
        if (count == 1) {
            all.push_back(onnx_run(model, runs[first], config));
            continue;
        }
        TempDir tmp;
        const std::vector<std::string> argv =
            onnx_argv(config, onnx_runs_args(tmp, model, runs, first, count, config.onnx_optimization));
        const ProcessResult r = run_runner(kOnnxRunner, model, argv, config);
        for (NamedArrays& run : onnx_runs_outputs(model, r.stdout_data, count)) all.push_back(std::move(run));
    }
    return all;
}

OnnxRunnerSession::OnnxRunnerSession(RunnerConfig config)
    : config_(std::move(config)), served_(std::make_unique<ServedRunner>()) {}

namespace {

using cache_key::add_field;

// The next field of `text` from `at` (moved past it); none when the text ends or is not a field.
std::optional<std::string_view> next_answer_field(std::string_view text, std::size_t& at) {
    // A field is its size in decimal, a colon, that many bytes and a line end, so binary content
    // with colons or line ends in it is no problem. For "3:abc" and a line end, colon is 1, size
    // 3, the line end is at 5 and `at` becomes 6. On failure `at` is not moved.
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos || colon == at || colon - at > 20) return std::nullopt;
    std::size_t size = 0;
    for (std::size_t k = at; k < colon; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
        size = size * 10 + std::size_t(text[k] - '0');
    }
    // The size is compared with what is left after the colon before it is used in an index, so a
    // size too large for the text is refused instead of leading past its end.
    if (size > text.size() - colon - 1 || colon + 1 + size >= text.size() || text[colon + 1 + size] != '\n')
        return std::nullopt;
    at = colon + 2 + size;
    return text.substr(colon + 1, size);
}

// A node runner's own files: node, the runner script (and its bytes), and the package `package`
// node finds from the script's real folder, as node looks for it (up the folders): its
// package.json (identity and bytes) and the identity of each of its files `also` (the engine it
// loads). `tag` names the runner kind, so that two runners' keys never meet.
std::optional<std::string> node_runner_files_key(const RunnerConfig& config, const char* runner, const char* tag,
                                                 const fs::path& package_name, const std::vector<std::string>& also) {
    // When something cannot be found or read there is no key, and the caller then runs without the
    // cache. That costs time, while a key with a part left out could match an answer from another
    // runner.
    const std::optional<fs::path> node = gu::which(config.node);
    if (!node) return std::nullopt;
    std::error_code ec;
    fs::path script;
    try {
        // Links are resolved because node looks for packages from the script's real folder, and a
        // search from the link's folder could find another copy. runner_program throws when the
        // script is not there, which here just means no key.
        script = fs::canonical(runner_program(runner, config), ec);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (ec) return std::nullopt;
    const auto node_key = cache_key::file_identity(*node);
    const auto script_key = cache_key::file_identity(script);
    const auto script_bytes = cache_key::read_all(script);
    if (!node_key || !script_key || !script_bytes) return std::nullopt;
    std::optional<std::string> package;
    // For a script in /a/b this tries /a/b/node_modules, /a/node_modules and /node_modules, and
    // the first folder with the package's package.json wins. If one of the `also` files is missing
    // from it, the search ends without a key and does not go on further up.
    for (fs::path dir = script.parent_path(); !package; dir = dir.parent_path()) {
        const fs::path folder = dir / "node_modules" / package_name;
        const fs::path candidate = folder / "package.json";
        if (fs::is_regular_file(candidate, ec)) {
            const auto stamp = cache_key::file_identity(candidate);
            const auto bytes = cache_key::read_all(candidate);
            if (!stamp || !bytes) return std::nullopt;
            package = *stamp;
            add_field(*package, *bytes);
            for (const std::string& file : also) {
                const auto id = cache_key::file_identity(folder / file);
                if (!id) return std::nullopt;
                add_field(*package, *id);
            }
        }
        // The root is its own parent, so this ends the loop after the root has been tried.
        if (dir == dir.parent_path()) break;
    }
    if (!package) return std::nullopt;
    std::string key;
    // The tag is the first field, so changing its text changes the keys built from then on, and
    // answers kept under the old ones are no longer found.
    add_field(key, tag);
    add_field(key, *node_key);
    add_field(key, *script_key);
    add_field(key, *script_bytes);
    add_field(key, *package);
    return key;
}

std::optional<std::string> onnx_runner_files_key(const RunnerConfig& config) {
    return node_runner_files_key(config, kOnnxRunner, "corvane onnx reference 1", "onnxruntime-node", {});
}

// A model by its bytes; none when it cannot be read, or may keep tensors in files of their own
// (their bytes are not the model's): every external tensor names its file under the key
// "location", and a model without that text has none.
std::optional<std::string> model_key(const fs::path& model) {
    // The text is looked for anywhere in the bytes, so a model with a node or tensor name
    // containing it goes without the cache too. That costs a run and not a wrong answer. The bytes
    // themselves are the result, not a digest.
    const auto bytes = cache_key::read_all(model);
    if (!bytes || bytes->find("location") != std::string::npos) return std::nullopt;
    return bytes;
}

// Counts come before what they count, so the text can be read back without separators: one run
// with one array "y" is the fields "1", "1", "y" and the array's npy bytes, which hold its type
// and shape. The same form serves for answers and for the inputs within a key.
std::string runs_text(const std::vector<NamedArrays>& runs) {
    std::string text;
    add_field(text, std::to_string(runs.size()));
    for (const NamedArrays& run : runs) {
        add_field(text, std::to_string(run.size()));
        for (const auto& [name, array] : run) {
            add_field(text, name);
            add_field(text, npy_to_bytes(array));
        }
    }
    return text;
}

// The runs `runs_text` wrote; none when the text is not such a list.
std::optional<std::vector<NamedArrays>> runs_from_text(std::string_view text) {
    std::size_t at = 0;
    const auto count = [&]() -> std::optional<std::size_t> {
        const auto f = next_answer_field(text, at);
        // At most nine digits, so the number cannot overflow. An empty field is refused rather
        // than read as zero.
        if (!f || f->empty() || f->size() > 9) return std::nullopt;
        std::size_t n = 0;
        for (const char ch : *f) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
            n = n * 10 + std::size_t(ch - '0');
        }
        return n;
    };
    const auto runs = count();
    if (!runs) return std::nullopt;
    std::vector<NamedArrays> all;
    try {
        // The lists grow as fields are read and nothing is reserved from the stated counts, so a
        // count larger than the text supports ends at the first missing field.
        for (std::size_t r = 0; r < *runs; ++r) {
            const auto outputs = count();
            if (!outputs) return std::nullopt;
            NamedArrays run;
            for (std::size_t k = 0; k < *outputs; ++k) {
                const auto name = next_answer_field(text, at);
                const auto bytes = name ? next_answer_field(text, at) : std::nullopt;
                if (!bytes) return std::nullopt;
                run.emplace_back(std::string(*name), npy_from_bytes(bytes->data(), bytes->size()));
            }
            all.push_back(std::move(run));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Text left over after the last run means that it was not written by runs_text, so the whole
    // answer is refused, not just the rest.
    if (at != text.size()) return std::nullopt;
    return all;
}

}  // namespace

namespace {

std::optional<std::string> tflite_runner_files_key(const RunnerConfig& config) {
    return node_runner_files_key(config, kTfliteRunner, "corvane tflite reference 1", "@tensorflow/tfjs-tflite",
                                 {"wasm/tflite_web_api_cc.js", "wasm/tflite_web_api_cc.wasm"});
}

// What of a description a run's outputs are read by: each tensor's name, index, type and shape.
std::string info_text(const RunnerModelInfo& info) {
    // Part of the key of a run because tflite_run_with shapes the outputs by the caller's
    // description: the same model and inputs read with another description could give other
    // arrays. The shape [1, 224, 224, 3] is written as "1,224,224,3,".
    std::string text;
    for (const auto* list : {&info.inputs, &info.outputs}) {
        add_field(text, std::to_string(list->size()));
        for (const RunnerTensorInfo& t : *list) {
            add_field(text, t.name);
            add_field(text, std::to_string(t.index));
            add_field(text, t.dtype_name);
            std::string shape;
            for (const std::int64_t d : t.shape) shape += std::to_string(d) + ",";
            add_field(text, shape);
        }
    }
    return text;
}

// Arrays as one run of unnamed arrays (runs_text), and back; none when the text is not that.
std::string arrays_text(const std::vector<NdArray>& arrays) {
    NamedArrays run;
    for (const NdArray& a : arrays) run.emplace_back(std::string(), a);
    return runs_text({run});
}

std::optional<std::vector<NdArray>> arrays_from_text(std::string_view text) {
    std::optional<std::vector<NamedArrays>> runs = runs_from_text(text);
    // A kept answer holds exactly one run, as arrays_text writes it. Another number means that the
    // text came from something else.
    if (!runs || runs->size() != 1) return std::nullopt;
    std::vector<NdArray> arrays;
    for (auto& [name, a] : runs->front()) arrays.push_back(std::move(a));
    return arrays;
}

}  // namespace

// For Arm NN the store is dropped without an error, cache_ stays null, and the session's calls go
// to the runner.
void TfliteRunnerSession::keep_answers_in(std::shared_ptr<const AnswerStore> store) {
    // Arm NN's answers come from a program and its libraries, which the key does not hold.
    if (engine_ == TfliteEngine::TFLITE) cache_ = std::move(store);
}

std::optional<std::string> TfliteRunnerSession::answer_key(const std::string& what) {
    if (!cache_) return std::nullopt;
    // runner_key_ has two levels: the outer one is empty until the key has been tried, the inner
    // one when no key could be made. Either result is kept, so the runner's files are read once
    // per session and a failure is not tried again.
    if (!runner_key_) runner_key_ = tflite_runner_files_key(config_);
    if (!*runner_key_) return std::nullopt;
    std::string key = **runner_key_;
    add_field(key, what);
    return key;
}

RunnerModelInfo TfliteRunnerSession::info(const fs::path& model) {
    std::optional<std::string> key;
    // A model that cannot be read leaves the key empty, and the call goes on to the runner, whose
    // message then tells what is wrong. The word before the bytes keeps descriptions and runs of
    // the same model under different keys.
    if (cache_)
        if (const auto bytes = cache_key::read_all(model)) key = answer_key("info\n" + *bytes);
    if (key)
        if (const std::optional<std::string> kept = cache_->fetch(*key)) {
            try {
                RunnerModelInfo info =
                    model_info_from_json(kTfliteRunner, model, parse_runner_json(kTfliteRunner, model, *kept));
                ++cache_hits_;
                if (config_.logger) config_.logger->debug(fmt::format("reference info of '{}' from the cache", model.string()));
                return info;
            } catch (const RuntimeError&) {
                // Not an answer the runner gave: asked again below.
            }
        }
    std::optional<std::string> printed;
    RunnerModelInfo info = info_uncached(model, printed);
    // Reached after the text has been parsed, so an answer that cannot be read is not stored. What
    // is kept is the raw text, which the branch above parses just like a new answer.
    if (key && printed) cache_->store(*key, *printed);
    return info;
}

std::vector<NdArray> TfliteRunnerSession::run(const fs::path& model, const std::vector<NdArray>& inputs,
                                              const RunnerModelInfo& model_info) {
    std::optional<std::string> key;
    // The key joins all that the arrays depend on: the runner's files, the model's bytes, the
    // description they are read by, and the inputs with their types and shapes.
    if (cache_)
        if (const auto bytes = cache_key::read_all(model))
            key = answer_key("run\n" + *bytes + "\n" + info_text(model_info) + arrays_text(inputs));
    // A kept text that does not parse, or that holds another number of outputs than the model has,
    // is passed over; the run below then stores its result under the same key.
    if (key)
        if (const std::optional<std::string> kept = cache_->fetch(*key))
            if (std::optional<std::vector<NdArray>> outputs = arrays_from_text(*kept);
                outputs && outputs->size() == model_info.outputs.size()) {
                ++cache_hits_;
                if (config_.logger)
                    config_.logger->debug(fmt::format("reference outputs of '{}' from the cache", model.string()));
                return std::move(*outputs);
            }
    std::vector<NdArray> outputs = run_uncached(model, inputs, model_info);
    if (key) cache_->store(*key, arrays_text(outputs));
    return outputs;
}

void OnnxRunnerSession::keep_answers_in(std::shared_ptr<const AnswerStore> store) { cache_ = std::move(store); }

// Works as the TFLite session's method of this name: one attempt per session at the runner's key,
// with the outcome remembered either way.
std::optional<std::string> OnnxRunnerSession::answer_key(const std::string& what) {
    if (!cache_) return std::nullopt;
    if (!runner_key_) runner_key_ = onnx_runner_files_key(config_);
    if (!*runner_key_) return std::nullopt;
    std::string key = **runner_key_;
    add_field(key, what);
    return key;
}

OnnxRunnerSession::~OnnxRunnerSession() { end_served(*served_, config_); }

unsigned OnnxRunnerSession::starts() const { return served_->starts; }

std::optional<std::string> OnnxRunnerSession::command(const std::vector<std::string>& args, const fs::path& model) {
    return served_command(*served_, config_, kOnnxRunner, onnx_argv(config_, {"serve"}),
                          onnx_argv(config_, args), args, model);
}

RunnerModelInfo OnnxRunnerSession::info(const fs::path& model) {
    std::optional<std::string> key;
    if (cache_)
        if (const auto bytes = model_key(model)) key = answer_key("info\n" + *bytes);
    if (key)
        if (const std::optional<std::string> kept = cache_->fetch(*key)) {
            try {
                RunnerModelInfo info = model_info_from_json(kOnnxRunner, model, parse_runner_json(kOnnxRunner, model, *kept));
                ++cache_hits_;
                if (config_.logger) config_.logger->debug(fmt::format("reference info of '{}' from the cache", model.string()));
                return info;
            } catch (const RuntimeError&) {
                // Not an answer the runner gave: asked again below.
            }
        }
    const std::optional<std::string> printed = command({"info", model.string()}, model);
    // The fallback returns the parsed description without the text it came from, so there is
    // nothing to store in this case.
    if (!printed) return onnx_info(model, config_);
    RunnerModelInfo info = model_info_from_json(kOnnxRunner, model, parse_runner_json(kOnnxRunner, model, *printed));
    if (key) cache_->store(*key, *printed);
    return info;
}

std::vector<NamedArrays> OnnxRunnerSession::run_many(const fs::path& model, const std::vector<NamedArrays>& runs,
                                                     const std::string& optimization) {
    // An empty argument means the session's configured level. The key is built from the level that
    // results, so asking for it by argument or by configuration finds the same answers.
    const std::string level = optimization.empty() ? config_.onnx_optimization : optimization;
    std::optional<std::string> key;
    // Another level computes other values: its answers are kept apart (the default's keep their key).
    if (cache_)
        if (const auto bytes = model_key(model))
            key = answer_key((level.empty() ? std::string() : "level " + level + "\n") + "runs\n" + *bytes + "\n" +
                             runs_text(runs));
    // The number of runs has to match the request, since the caller matches results to runs by
    // position. Otherwise the runs are made again and stored anew.
    if (key)
        if (const std::optional<std::string> kept = cache_->fetch(*key))
            if (std::optional<std::vector<NamedArrays>> outputs = runs_from_text(*kept);
                outputs && outputs->size() == runs.size()) {
                ++cache_hits_;
                if (config_.logger)
                    config_.logger->debug(fmt::format("reference outputs of {} run(s) of '{}' from the cache",
                                                      runs.size(), model.string()));
                return std::move(*outputs);
            }
    std::vector<NamedArrays> all = run_many_uncached(model, runs, level);
    if (key) cache_->store(*key, runs_text(all));
    return all;
}

std::vector<NamedArrays> OnnxRunnerSession::run_many_uncached(const fs::path& model, const std::vector<NamedArrays>& runs,
                                                              const std::string& optimization) {
    RunnerConfig alone = config_;  // a command that cannot go to the serving runner
    // onnx_run and onnx_run_many take the level from their configuration, so the fallback needs a
    // copy with this call's level in place of the session's.
    alone.onnx_optimization = optimization;
    std::vector<NamedArrays> all;
    all.reserve(runs.size());
    for (std::size_t first = 0, count = 0; first < runs.size(); first += count) {
        count = runs_in_command(runs, first);
        TempDir tmp;
        if (count == 1) {
            // The argument list is built, and the inputs saved, before it is known whether the
            // command can be served. The fallback saves them again into a folder of its own.
            const std::optional<std::string> printed = command(onnx_run_args(tmp, model, runs[first], optimization), model);
            all.push_back(printed ? read_named_outputs(kOnnxRunner, model, parse_runner_json(kOnnxRunner, model, *printed))
                                  : onnx_run(model, runs[first], alone));
            continue;
        }
        const std::optional<std::string> printed =
            command(onnx_runs_args(tmp, model, runs, first, count, optimization), model);
        if (!printed) {
            // The group has at most kRunsPerProcess runs, none without inputs, so onnx_run_many
            // puts it into one command again and returns one result for each run.
            const std::vector<NamedArrays> part(runs.begin() + std::ptrdiff_t(first),
                                                runs.begin() + std::ptrdiff_t(first + count));
            for (NamedArrays& run : onnx_run_many(model, part, alone)) all.push_back(std::move(run));
            continue;
        }
        for (NamedArrays& run : onnx_runs_outputs(model, *printed, count)) all.push_back(std::move(run));
    }
    return all;
}

namespace {

// The Keras reference's command line for `inputs` (saved into `tmp`), up to its output folder.
std::vector<std::string> keras_runner_argv(const TempDir& tmp, const fs::path& model, const std::vector<NdArray>& inputs,
                                           std::int64_t samples, const RunnerConfig& config) {
    // The interpreter's path is fixed here and also in keras_runner_files_key; the two have to
    // agree, or the key would describe another Python than the one that runs.
    std::vector<std::string> argv = {"/usr/bin/python3", runner_program(kKerasRunner, config).string(), model.string()};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path file = tmp.path() / fmt::format("input_{}.npy", i);
        save_npy(file, inputs[i]);
        argv.insert(argv.end(), {"-i", file.string()});
    }
    // Left out for one sample, the case keras_run asks for, so the script's own default applies
    // there.
    if (samples != 1) argv.insert(argv.end(), {"--samples", std::to_string(samples)});
    return argv;
}

}  // namespace

namespace {

// The Keras reference's own files: python3, the script (and its bytes), and the packages it
// imports (numpy, h5py) by the identity of their version files; the folders where python3 would
// find another copy of them first (its local and the user's site folders) by their time stamps.
std::optional<std::string> keras_runner_files_key(const RunnerConfig& config) {
    std::error_code ec;
    fs::path script;
    try {
        script = fs::canonical(runner_program(kKerasRunner, config), ec);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (ec) return std::nullopt;
    const fs::path python = "/usr/bin/python3";
    const auto python_key = cache_key::file_identity(python);
    const auto script_key = cache_key::file_identity(script);
    const auto script_bytes = cache_key::read_all(script);
    // Following the link gives the name with the version: if python3 leads to python3.12, the
    // folders looked at below are /usr/local/lib/python3.12/dist-packages and the same version's
    // folder under the user's home.
    const fs::path real_python = fs::canonical(python, ec);
    if (!python_key || !script_key || !script_bytes || ec) return std::nullopt;
    std::string key;
    add_field(key, "corvane keras reference 1");
    add_field(key, *python_key);
    add_field(key, *script_key);
    add_field(key, *script_bytes);
    const fs::path dist = "/usr/lib/python3/dist-packages";
    // A missing file is written down as "absent" instead of ending the key, so installing the
    // package later changes the key and older answers are no longer found.
    for (const char* file : {"numpy/version.py", "h5py/__init__.py", "h5py/_debian_h5py_serial/version.py"}) {
        const auto id = cache_key::file_identity(dist / file);
        add_field(key, file);
        add_field(key, id ? *id : std::string("absent"));
    }
    std::vector<fs::path> first = {fs::path("/usr/local/lib") / real_python.filename() / "dist-packages"};
    // The home folder comes from the user database and not from the environment. The record is
    // used at once, since getpwuid may reuse its storage at the next call.
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        first.push_back(fs::path(pw->pw_dir) / ".local/lib" / real_python.filename() / "site-packages");
    for (const fs::path& dir : first) {
        std::error_code e2;
        // A folder's time changes when an entry is added to it or removed from it, so a package
        // installed there changes the key. The error code is new in each turn, so one missing
        // folder does not mark the next as absent.
        const auto stamp = fs::last_write_time(dir, e2);
        add_field(key, dir.string());
        add_field(key, e2 ? std::string("absent") : std::to_string(stamp.time_since_epoch().count()));
    }
    return key;
}

// A Keras model by the bytes the script reads: the file, or a folder's model.json and
// weights.npz. None when one cannot be read.
std::optional<std::string> keras_model_key(const fs::path& model) {
    std::error_code ec;
    std::string key;
    // The leading "folder" or "file" keeps the two forms apart. A path that does not exist is not
    // a folder, goes on to the single-file branch, and ends there without a key.
    if (fs::is_directory(model, ec)) {
        add_field(key, "folder");
        for (const char* name : {"model.json", "weights.npz"}) {
            const auto bytes = cache_key::read_all(model / name);
            if (!bytes) return std::nullopt;
            add_field(key, *bytes);
        }
        return key;
    }
    const auto bytes = cache_key::read_all(model);
    if (!bytes) return std::nullopt;
    add_field(key, "file");
    add_field(key, *bytes);
    return key;
}

// The key text of a Keras reference run (`what`: its outputs or its layers); none without a store
// or when a file of the key cannot be read.
std::optional<std::string> keras_answer_key(const char* what, const fs::path& model, const std::vector<NdArray>& inputs,
                                            std::int64_t samples, const RunnerConfig& config) {
    // Without a store nothing is read or hashed into a key. The model is read only after the
    // runner's part has succeeded. `what` is needed because outputs and layers are kept in the
    // same form and could otherwise be taken for each other.
    if (!config.answers) return std::nullopt;
    const auto runner = keras_runner_files_key(config);
    const auto model_bytes = runner ? keras_model_key(model) : std::nullopt;
    if (!model_bytes) return std::nullopt;
    std::string key = *runner;
    add_field(key, what);
    add_field(key, std::to_string(samples));
    add_field(key, *model_bytes);
    add_field(key, arrays_text(inputs));
    return key;
}

// The one run of a kept answer; none when the text is not one.
std::optional<NamedArrays> kept_run(const RunnerConfig& config, const std::string& key) {
    // Needs config.answers to be set. Its callers pass a key from keras_answer_key, which gives
    // one only when there is a store.
    const std::optional<std::string> kept = config.answers->fetch(key);
    if (!kept) return std::nullopt;
    std::optional<std::vector<NamedArrays>> runs = runs_from_text(*kept);
    if (!runs || runs->size() != 1) return std::nullopt;
    return std::move(runs->front());
}

}  // namespace

NamedArrays keras_run_samples(const fs::path& model, const std::vector<NdArray>& inputs, std::int64_t samples,
                              const RunnerConfig& config) {
    const std::optional<std::string> key = keras_answer_key("outputs", model, inputs, samples, config);
    if (key)
        if (std::optional<NamedArrays> kept = kept_run(config, *key)) {
            if (config.logger) config.logger->debug(fmt::format("Keras reference outputs of '{}' from the cache", model.string()));
            return std::move(*kept);
        }
    TempDir tmp;
    std::vector<std::string> argv = keras_runner_argv(tmp, model, inputs, samples, config);
    argv.insert(argv.end(), {"--output-dir", (tmp.path() / "out").string()});
    const ProcessResult r = run_runner(kKerasRunner, model, argv, config);
    NamedArrays outputs = read_named_outputs(kKerasRunner, model, parse_runner_json(kKerasRunner, model, r.stdout_data));
    // Wrapped as a list of one run, the form kept_run expects. The store is reached only after the
    // outputs have been loaded, so a failed run leaves nothing in it.
    if (key) config.answers->store(*key, runs_text({outputs}));
    return outputs;
}

std::vector<std::pair<std::size_t, NdArray>> keras_run_all_layers(const fs::path& model,
                                                                  const std::vector<NdArray>& inputs,
                                                                  std::int64_t samples, const RunnerConfig& config) {
    const std::optional<std::string> key = keras_answer_key("layers", model, inputs, samples, config);
    if (key)
        if (std::optional<NamedArrays> kept = kept_run(config, *key)) {
            std::vector<std::pair<std::size_t, NdArray>> layers;
            for (auto& [index, a] : *kept) {
                // Layer numbers are kept as array names, so "12" becomes 12 and "1a" spoils the
                // answer. The limits on length and characters mean that stoul cannot throw.
                if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos) {
                    layers.clear();
                    break;
                }
                layers.emplace_back(std::stoul(index), std::move(a));
            }
            // A name that is no number empties the list, the sizes then differ, and the layers are
            // computed again below.
            if (layers.size() == kept->size()) {
                if (config.logger)
                    config.logger->debug(fmt::format("Keras reference layer outputs of '{}' from the cache", model.string()));
                return layers;
            }
        }
    TempDir tmp;
    std::vector<std::string> argv = keras_runner_argv(tmp, model, inputs, samples, config);
    argv.insert(argv.end(), {"--output-dir", (tmp.path() / "out").string(), "--all-layers"});
    const ProcessResult r = run_runner(kKerasRunner, model, argv, config);
    const json summary = parse_runner_json(kKerasRunner, model, r.stdout_data);
    std::vector<std::pair<std::size_t, NdArray>> layers;
    // The arrays are loaded here, while the temporary folder still exists. Just JSON errors are
    // reworded.
    try {
        for (const auto& l : summary.at("layers"))
            layers.emplace_back(l.at("index").get<std::size_t>(), load_npy(l.at("file").get<std::string>()));
    } catch (const json::exception& e) {
        throw RuntimeError(fmt::format("reference runner {} gave unreadable layer outputs on '{}': {}", kKerasRunner,
                                       model.string(), e.what()));
    }
    if (key) {
        // The numbers are turned into names so that the layers fit the form of a single run with
        // named arrays; the branch above turns them back.
        NamedArrays kept;
        for (const auto& [index, a] : layers) kept.emplace_back(std::to_string(index), a);
        config.answers->store(*key, runs_text({kept}));
    }
    return layers;
}

NamedArrays keras_run(const fs::path& model, const std::vector<NdArray>& inputs, const RunnerConfig& config) {
    return keras_run_samples(model, inputs, 1, config);
}

onnx::ModelProto with_node_outputs_as_graph_outputs(const onnx::ModelProto& model) {
    onnx::ModelProto copy = model;
    // Types of the intermediate values, where the model does not state them already.
    try {
        onnx::shape_inference::InferShapes(copy);
    } catch (const std::exception&) {
        // A model shape inference cannot follow still runs; its added outputs stay untyped.
    }
    onnx::GraphProto* g = copy.mutable_graph();
    std::set<std::string> listed;
    // Starting from the graph's own outputs keeps them from being listed twice. They also stay in
    // front of the added ones, which onnx_run_all_node_outputs relies on to tell the two groups
    // apart.
    for (const auto& o : g->output()) listed.insert(o.name());
    std::map<std::string, const onnx::ValueInfoProto*> typed;
    for (const auto& v : g->value_info()) typed[v.name()] = &v;
    std::vector<onnx::ValueInfoProto> added;
    for (const auto& node : g->node())
        for (const auto& name : node.output()) {
            // An empty name stands for an optional output that the node does not give. The insert
            // also guards against adding one name twice. Only the nodes of the main graph are
            // visited, not those in the bodies of loops or branches.
            if (name.empty() || !listed.insert(name).second) continue;
            onnx::ValueInfoProto v;
            if (auto it = typed.find(name); it != typed.end()) v = *it->second;
            else v.set_name(name);
            added.push_back(std::move(v));
        }
    for (auto& v : added) *g->add_output() = std::move(v);
    return copy;
}

std::optional<onnx::ModelProto> without_tail_zipmaps(const onnx::ModelProto& model) {
    const onnx::GraphProto& g = model.graph();
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    std::map<std::string, std::string> replaced;  // graph output -> the ZipMap's input
    std::set<int> dropped;
    for (int i = 0; i < g.node_size(); ++i) {
        const onnx::NodeProto& n = g.node(i);
        // Just a ZipMap that gives a graph output directly is cut; one whose result another node
        // uses has to stay, or that node would lose its input.
        if (n.op_type() != "ZipMap" || n.domain() != "ai.onnx.ml" || n.input_size() != 1 || n.output_size() != 1 ||
            !outputs.contains(n.output(0)))
            continue;
        replaced.emplace(n.output(0), n.input(0));
        dropped.insert(i);
    }
    if (replaced.empty()) return std::nullopt;
    onnx::ModelProto copy = model;
    onnx::GraphProto* cg = copy.mutable_graph();
    // The nodes are copied again from the original graph, whose indices `dropped` refers to.
    // Removing them from the copy one by one would shift the indices behind each.
    cg->clear_node();
    for (int i = 0; i < g.node_size(); ++i)
        if (!dropped.contains(i)) *cg->add_node() = g.node(i);
    for (auto& o : *cg->mutable_output()) {
        const auto it = replaced.find(o.name());
        if (it == replaced.end()) continue;
        // The entry is rewritten where it stands, so the outputs keep their order, but it now
        // bears the name of the ZipMap's input. The map type is cleared and replaced by a float
        // tensor, which is what ZipMap takes; its shape is left open.
        o.Clear();
        o.set_name(it->second);
        o.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    }
    return copy;
}

std::optional<onnx::ModelProto> with_required_resize_inputs(const onnx::ModelProto& model) {
    std::int64_t opset = 0;
    for (const auto& o : model.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
    // In these two opsets Resize has roi and scales as required inputs; from 13 on they are
    // optional and may go unnamed. A model that does not import the standard domain keeps opset 0
    // and is left alone.
    if (opset != 11 && opset != 12) return std::nullopt;
    std::set<std::string> names;
    const onnx::GraphProto& g = model.graph();
    for (const auto& i : g.input()) names.insert(i.name());
    for (const auto& t : g.initializer()) names.insert(t.name());
    for (const auto& n : g.node())
        for (const auto& o : n.output()) names.insert(o);
    // The new name must not meet an input, initializer or node output of the graph, as it would
    // then feed real values to the Resize. Underscores are added until it is free.
    std::string empty = "resize_input_not_given";
    while (names.contains(empty)) empty += "_";
    onnx::ModelProto copy = model;
    bool filled = false;
    for (auto& n : *copy.mutable_graph()->mutable_node()) {
        if (n.op_type() != "Resize" || !(n.domain().empty() || n.domain() == "ai.onnx")) continue;
        // Inputs 1 and 2 are roi and scales. Input 3, the sizes, is not touched, and a node with a
        // shorter input list is not lengthened.
        for (int k = 1; k <= 2 && k < n.input_size(); ++k)
            if (n.input(k).empty()) {
                n.set_input(k, empty);
                filled = true;
            }
    }
    if (!filled) return std::nullopt;
    // One tensor of shape [0] without values serves for each input filled above, and it is added
    // only if there was one.
    onnx::TensorProto* t = copy.mutable_graph()->add_initializer();
    t->set_name(empty);
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_dims(0);
    return copy;
}

fs::path onnx_reference_model(const fs::path& model, const fs::path& dir, std::string* note) {
    if (note) note->clear();
    onnx::ModelProto proto;
    {
        std::ifstream in(model, std::ios::binary);
        if (!in || !proto.ParseFromIstream(&in)) return model;  // the runner names what it cannot read
    }
    std::string changes;  // what a user's model gains in the copy (the ZipMap cut is only the runner's)
    bool changed = false;
    // The second rewrite starts from the result of the first, so a model that needs both gets both
    // in one copy. ZipMap is left out of the note, while the filled Resize inputs are named in it.
    if (std::optional<onnx::ModelProto> c = without_tail_zipmaps(proto)) {
        proto = std::move(*c);
        changed = true;
    }
    if (std::optional<onnx::ModelProto> c = with_required_resize_inputs(proto)) {
        proto = std::move(*c);
        changed = true;
        changes = "an empty tensor at each Resize roi or scales input the model leaves unnamed";
    }
    if (!changed) return model;
    if (note && !changes.empty()) *note = "a copy of the model with " + changes;
    fs::create_directories(dir);
    // The copy keeps the model's file name, so `dir` has to be another folder than the model's
    // own, or the copy would replace the model.
    const fs::path copy_path = dir / model.filename();
    std::ofstream out(copy_path, std::ios::binary | std::ios::trunc);
    if (!proto.SerializeToOstream(&out) || !out)
        throw OSError(fmt::format("cannot write the reference copy of '{}' to '{}'", model.string(),
                                  copy_path.string()));
    return copy_path;
}

OnnxLayerRun onnx_run_all_node_outputs(const fs::path& model, const NamedArrays& inputs, const RunnerConfig& config) {
    onnx::ModelProto proto;
    {
        std::ifstream in(model, std::ios::binary);
        if (!in) throw OSError(fmt::format("cannot read '{}': {}", model.string(), std::strerror(errno)));
        if (!proto.ParseFromIstream(&in)) throw ValueError(fmt::format("'{}' is not an ONNX model", model.string()));
    }
    // Taken before the outputs are added, since the copy's count would include them.
    const int own_outputs = proto.graph().output_size();
    const onnx::ModelProto copy = with_node_outputs_as_graph_outputs(proto);
    TempDir tmp;
    const fs::path copy_path = tmp.path() / model.filename();
    {
        std::ofstream out(copy_path, std::ios::binary | std::ios::trunc);
        if (!copy.SerializeToOstream(&out) || !out)
            throw OSError(fmt::format("cannot write the per-layer copy of '{}' to '{}'", model.string(),
                                      copy_path.string()));
    }
    NamedArrays all = onnx_run(copy_path, inputs, config);
    OnnxLayerRun result;
    // The runner's outputs are expected in the order of the graph's list. With 2 outputs of its
    // own and 7 arrays, the first two go to `outputs` and the other five to `node_outputs`.
    for (std::size_t i = 0; i < all.size(); ++i)
        (static_cast<int>(i) < own_outputs ? result.outputs : result.node_outputs).push_back(std::move(all[i]));
    return result;
}

// ---- TensorProto ----

namespace {

// Element types without an array counterpart, such as strings and complex numbers, give no value.
// tensor_proto_to_ndarray turns that into an error naming the type.
std::optional<DType> dtype_of_onnx(int t) {
    switch (t) {
        case onnx::TensorProto::FLOAT: return DType::Float32;
        case onnx::TensorProto::DOUBLE: return DType::Float64;
        case onnx::TensorProto::FLOAT16: return DType::Float16;
        case onnx::TensorProto::INT8: return DType::Int8;
        case onnx::TensorProto::UINT8: return DType::UInt8;
        case onnx::TensorProto::INT16: return DType::Int16;
        case onnx::TensorProto::UINT16: return DType::UInt16;
        case onnx::TensorProto::INT32: return DType::Int32;
        case onnx::TensorProto::UINT32: return DType::UInt32;
        case onnx::TensorProto::INT64: return DType::Int64;
        case onnx::TensorProto::UINT64: return DType::UInt64;
        case onnx::TensorProto::BOOL: return DType::Bool;
        default: return std::nullopt;
    }
}

}  // namespace

NdArray tensor_proto_to_ndarray(const onnx::TensorProto& tensor) {
    const std::string label = tensor.name().empty() ? std::string("<unnamed>") : tensor.name();
    const auto dtype = dtype_of_onnx(tensor.data_type());
    if (!dtype)
        throw ValueError(fmt::format("tensor '{}': element type {} has no array counterpart", label,
                                     onnx::TensorProto::DataType_Name(
                                         static_cast<onnx::TensorProto::DataType>(tensor.data_type()))));
    if (tensor.data_location() == onnx::TensorProto::EXTERNAL)
        throw ValueError(fmt::format("tensor '{}': external data is not supported", label));
    NdShape shape(tensor.dims().begin(), tensor.dims().end());
    const std::int64_t count = shape_size(shape);
    if (tensor.has_raw_data()) {
        // Raw data is little-endian, as this host is.
        const std::string& raw = tensor.raw_data();
        // The size has to match exactly: [2, 3] of FLOAT takes 24 bytes, and a shorter or longer
        // text is refused before it is copied.
        if (raw.size() != static_cast<std::size_t>(count) * dtype_itemsize(*dtype))
            throw ValueError(fmt::format("tensor '{}': {} raw bytes for shape {} of {}", label, raw.size(),
                                         shape_str(shape), dtype_name(*dtype)));
        return NdArray::from_bytes(*dtype, shape, raw.data(), raw.size());
    }
    NdArray a(*dtype, shape);
    // Called before each loop below, so that the loops can index the typed field up to count. A
    // tensor without elements, such as the one with_required_resize_inputs adds, passes with 0
    // values.
    auto check = [&](int n) {
        if (n != count)
            throw ValueError(fmt::format("tensor '{}': {} values for shape {}", label, n, shape_str(shape)));
    };
    switch (*dtype) {
        case DType::Float32: {
            check(tensor.float_data_size());
            auto v = a.view<float>();
            for (int i = 0; i < count; ++i) v[i] = tensor.float_data(i);
            break;
        }
        case DType::Float64: {
            check(tensor.double_data_size());
            auto v = a.view<double>();
            for (int i = 0; i < count; ++i) v[i] = tensor.double_data(i);
            break;
        }
        case DType::Int64: {
            check(tensor.int64_data_size());
            auto v = a.view<std::int64_t>();
            for (int i = 0; i < count; ++i) v[i] = tensor.int64_data(i);
            break;
        }
        // ONNX keeps 32-bit unsigned values in uint64_data as well, so they are narrowed here,
        // while the signed 32-bit type is found in int32_data and falls under the default case.
        case DType::UInt32:
        case DType::UInt64: {
            check(tensor.uint64_data_size());
            for (int i = 0; i < count; ++i) {
                const std::uint64_t x = tensor.uint64_data(i);
                if (*dtype == DType::UInt32) a.view<std::uint32_t>()[i] = static_cast<std::uint32_t>(x);
                else a.view<std::uint64_t>()[i] = x;
            }
            break;
        }
        case DType::Float16: {
            // Half values travel as their bit patterns in int32_data.
            check(tensor.int32_data_size());
            auto v = a.view<std::uint16_t>();
            for (int i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(tensor.int32_data(i));
            break;
        }
        default: {
            // The small integer types and bool travel in int32_data.
            check(tensor.int32_data_size());
            for (int i = 0; i < count; ++i) a.set_int(i, tensor.int32_data(i));
            break;
        }
    }
    return a;
}

NdArray load_tensor_proto(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)));
    onnx::TensorProto t;
    if (!t.ParseFromIstream(&in)) throw ValueError(fmt::format("'{}' is not a serialised ONNX tensor", path.string()));
    // The decoding errors name the tensor but not where it came from, so the path is put in front
    // of the message and the exception type is kept.
    try {
        return tensor_proto_to_ndarray(t);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("'{}': {}", path.string(), e.message()));
    }
}

}  // namespace corvane
