// The stand-alone command line of the map-file reader.
#include <cctype>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "utilities/map_file/map_file.hpp"

namespace corvane::mapfile {

namespace {

// Info records print as the message alone; the others with channel, level and source line.
class CustomFormatter : public Formatter {
public:
    std::string format(LogRecord& record) const override {
        if (record.level == LogLevel::INFO) return Formatter("%(message)s").format(record);
        return Formatter("%(name)s:%(levelname)s:%(lineno)d - %(message)s").format(record);
    }
};

struct Options {
    std::string map;
    std::optional<PatternList> module;
    bool symbols = false;
    int verbosity = 1;
    bool debug = false;
    bool tflm = false;
};

struct UsageError {
    std::string message;
};

std::string usage(std::string_view prog) {
    return fmt::format("usage: {} [-h] [-m MODULE] [-s] [--verbosity [{{0,1,2}}]] [--debug] [--tflm] FILE\n", prog);
}

std::string help(std::string_view prog) {
    return usage(prog) + fmt::format(
                             "\n{} v{}\n"
                             "\n"
                             "positional arguments:\n"
                             "  FILE                  map file\n"
                             "\n"
                             "options:\n"
                             "  -h, --help            show this help message and exit\n"
                             "  -m MODULE, --module MODULE\n"
                             "                        pattern to select the module (.o or .a)\n"
                             "  -s, --symbols         shows the symbols of the selected modules\n"
                             "  --verbosity [{{0,1,2}}], -v [{{0,1,2}}]\n"
                             "                        set verbosity level\n"
                             "  --debug               Enable internal log (DEBUG PURPOSE)\n"
                             "  --tflm                Merge the TFLm files (*.o) in a simple module\n"
                             "                        (tflite_micro.a)\n"
                             "\n"
                             "The closing text=, data= and bss= figures are those of arm-none-eabi-size\n"
                             "(Berkeley format), over the sections allocated on the target only:\n"
                             "  text  code and read-only data (.text, .rodata, .ARM.exidx, vector tables...)\n"
                             "  data  initialised writable data (.data, .init_array, .fini_array...)\n"
                             "  bss   space without contents (.bss, COMMON, .noinit, heap and stack areas)\n"
                             "Debug, comment, attribute and note sections (at address 0, outside the\n"
                             "memories) count in no figure and in no memory. In the module table,\n"
                             "text plus rodata is the text figure; bytes that no loaded object holds\n"
                             "are in *FILL* (alignment), *HEAP_STACK* (heap and stack areas) and\n"
                             "*OTHER* (linker-made or unlisted content).\n",
                             MAP_READER_TITLE, MAP_READER_VERSION);
}

int parse_verbosity(const std::string& text) {
    int value = 0;
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
        throw UsageError{fmt::format("argument --verbosity/-v: invalid int value: '{}'", text)};
    }
    if (value < 0 || value > 2)
        throw UsageError{fmt::format("argument --verbosity/-v: invalid choice: {} (choose from 0, 1, 2)", value)};
    return value;
}

// Returns nothing when the help was asked for.
std::optional<Options> parse_args(const std::vector<std::string>& args) {
    Options o;
    std::vector<std::string> positionals;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (only_positionals || a.empty() || a[0] != '-' || a == "-") {
            positionals.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positionals = true;
        } else if (a == "-h" || a == "--help") {
            return std::nullopt;
        } else if (a == "-m" || a == "--module" || a.rfind("--module=", 0) == 0 || (a.rfind("-m", 0) == 0 && a.size() > 2 && a[1] == 'm')) {
            std::string value;
            if (a.rfind("--module=", 0) == 0) {
                value = a.substr(9);
            } else if (a.size() > 2 && a[1] == 'm') {
                value = a.substr(2);
            } else {
                // A pattern is required: an occurrence without one could only fail later.
                if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
                    throw UsageError{"argument -m/--module: expected one argument"};
                value = args[++i];
            }
            if (!o.module) o.module.emplace();
            o.module->push_back(value);
        } else if (a == "-s" || a == "--symbols") {
            o.symbols = true;
        } else if (a == "--debug") {
            o.debug = true;
        } else if (a == "--tflm") {
            o.tflm = true;
        } else if (a == "-v" || a == "--verbosity") {
            if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                         !std::isdigit(static_cast<unsigned char>(args[i + 1][1]))))
                o.verbosity = parse_verbosity(args[++i]);
            else
                o.verbosity = 1;
        } else if (a.rfind("--verbosity=", 0) == 0) {
            o.verbosity = parse_verbosity(a.substr(12));
        } else if (a.rfind("-v", 0) == 0 && a.size() > 2 && a[1] == 'v') {
            o.verbosity = parse_verbosity(a.substr(2));
        } else {
            throw UsageError{fmt::format("unrecognized arguments: {}", a)};
        }
    }
    if (positionals.empty()) throw UsageError{"the following arguments are required: FILE"};
    if (positionals.size() > 1) {
        std::string extra;
        for (std::size_t k = 1; k < positionals.size(); ++k) extra += (k > 1 ? " " : "") + positionals[k];
        throw UsageError{fmt::format("unrecognized arguments: {}", extra)};
    }
    o.map = positionals[0];
    return o;
}

}  // namespace

namespace {

// A run whose output was lost (a full disk, a closed pipe) has failed, whatever it printed.
int checked_output(int status, std::ostream& out, std::ostream& err, std::string_view prog) {
    out.flush();
    if (out) return status;
    err << fmt::format("{}: error: the output could not be written\n", prog);
    return 1;
}

}  // namespace

int map_reader_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    std::string_view prog) {
    std::optional<Options> opts;
    try {
        opts = parse_args(args);
    } catch (const UsageError& e) {
        err << usage(prog) << fmt::format("{}: error: {}\n", prog, e.message);
        return 2;
    }
    if (!opts) {
        out << help(prog);
        return checked_output(0, out, err, prog);
    }
    const LogLevel level = opts->debug ? LogLevel::DEBUG : opts->verbosity > 0 ? LogLevel::INFO : LogLevel::WARNING;
    Logger& logger = get_registered_logger("PARSE-MAP");
    logger.setLevel(level);
    // One console handler per run (a program runs once; repeated runs in one process must not
    // print every line twice).
    logger.handlers().clear();
    auto handler = std::make_shared<StreamHandler>(&out);
    handler->level = level;
    handler->setFormatter(std::make_shared<CustomFormatter>());
    logger.addHandler(handler);
    try {
        // A bad pattern is refused before anything is printed.
        if (opts->module) CReadAndParseGccMap::check_patterns(*opts->module);
        logger.info(fmt::format("Parsing the file {}{}", opts->map,
                                opts->module ? " (modules " + py_repr(*opts->module) + ")" : std::string()));
        std::error_code ec;
        if (!std::filesystem::exists(opts->map, ec))
            throw RuntimeError(fmt::format("Invalid filepath {}: no such file", opts->map));
        if (std::filesystem::is_directory(opts->map, ec))
            throw RuntimeError(fmt::format("{} is a folder, not a map file", opts->map));
        read_map_file(opts->map, logger, opts->module, opts->symbols, opts->tflm, opts->debug);
    } catch (const std::exception& e) {
        out.flush();
        err << fmt::format("{}: error: {}\n", prog, e.what());
        logger.handlers().clear();
        return 1;
    }
    logger.handlers().clear();
    return checked_output(0, out, err, prog);
}

}  // namespace corvane::mapfile
