#include "passes/backend/builds/rt_memory_size_computer.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "passes/backend/builds/compact_c_data.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "passes/backend/builds/run_build_folder.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/map_file/map_file.hpp"
#include "utilities/table_writer.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using mapfile::CReadAndParseGccMap;
using mapfile::MapModuleInfo;
using mapfile::MapModuleInfoItem;
using mapfile::MapSizeTotals;
using mapfile::PatternList;
using mapfile::regex_escape;

std::vector<std::int64_t> _get_buffer_sizes(const json& buffers) {
    std::vector<std::int64_t> sizes;
    if (!buffers.is_array()) throw TypeError("buffers must be a list");
    for (const auto& b : buffers) {
        if (!b.is_object() || !b.contains("pool_size")) throw KeyError("'pool_size'");
        sizes.push_back(b.at("pool_size").get<std::int64_t>());
    }
    return sizes;
}

std::string thousands(std::int64_t value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int k = 0; k < n; ++k) {
        if (k && (n - k) % 3 == 0) out += ',';
        out += digits[static_cast<size_t>(k)];
    }
    return negative ? "-" + out : out;
}

namespace {

std::int64_t sum_of(const json& list) {
    std::int64_t s = 0;
    for (const auto& v : list) s += v.get<std::int64_t>();
    return s;
}

// What the linker's lines say of the device's memories ("region `FLASH' overflowed by 3680
// bytes"), as one text, or none when they say nothing of it.
std::optional<std::string> memory_overflow(const std::vector<std::string>& lines, const std::string& target) {
    static const std::regex overflowed(R"(region [`']([^`']+)' overflowed by (\d+) bytes?)");
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, overflowed) || !seen.insert(m[1].str()).second) continue;
        parts.push_back(fmt::format("its region '{}' by {}", m[1].str(),
                                    gu::size_to_str(std::stoll(m[2].str()))));
    }
    if (parts.empty()) return std::nullopt;
    std::string text = fmt::format("the program built for the device {} (the network, its weights and the run-time "
                                   "library) overflows ",
                                   target);
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " and " : "") + parts[i];
    return text;
}

// Python's `value != 0`: false and 0 are false, anything else (none included) is true.
bool non_zero(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return true;
}

SectionSizes sizes_of(const MapSizeTotals& t) { return {t.text, t.rodata, t.data, t.bss}; }
SectionSizes sizes_of(const MapModuleInfoItem& m) { return {m.text, m.rodata, m.data, m.bss}; }

std::vector<Cell> row(const std::string& label, const SectionSizes& s) {
    return {label, thousands(s[0]), thousands(s[1]), thousands(s[2]), thousands(s[3])};
}

// A share in percent with one decimal; "n/a" when the total is zero.
std::string percent(std::int64_t part, std::int64_t total) {
    if (total == 0) return "n/a";
    return fmt::format("{:.1f}%", static_cast<double>(part) * 100.0 / static_cast<double>(total));
}

// Restores the pass logger's level on every way out of the execution.
class LevelGuard {
public:
    LevelGuard(Logger* logger) : logger_(logger), level_(logger ? logger->level() : LogLevel::INFO) {}
    ~LevelGuard() { restore(); }
    void restore() {
        if (logger_) logger_->setLevel(level_);
    }

private:
    Logger* logger_;
    LogLevel level_;
};

}  // namespace

SizingTotals finish_sizing_tables(TableWriter& table, const SizingTotalsInput& in) {
    const json& params = in.render_params;
    SectionSizes rt_total = in.rt_total;
    table.add_row(row("RT total**", rt_total));
    table.add_separator();

    const std::int64_t weights_sum = sum_of(params.at("weights"));
    SectionSizes module = in.weights_map;
    if (in.call_kwarn) module[1] = weights_sum;
    std::string name = "weights";
    SectionSizes weights = module;
    if (in.binary) {
        weights = {0, weights_sum, 0, 0};
        name += "/binary";
    }
    table.add_row(row(name, weights));

    std::int64_t rt_ram = rt_total[2] + rt_total[3];
    std::int64_t rt_flash = rt_total[0] + rt_total[1] + rt_total[2];
    // The weights modules can hold more than the pool (the generated table of one pointer a weights
    // segment sits beside it): those bytes are the network's own, so the run-time figure takes them
    // and the footprint's parts add up to the flash the link uses.
    if (!in.binary) rt_flash += std::max<std::int64_t>(0, weights[0] + weights[1] + weights[2] - weights_sum);
    const std::int64_t rt_own_data = rt_total[2];
    for (size_t k = 0; k < 4; ++k) rt_total[k] += weights[k];

    auto flag = [&](const char* key) { return params.contains(key) && option_truthy(params.at(key)); };
    std::int64_t act_size = (in.runtime_zutorek && flag("allocate_activations")) ? 0 : sum_of(params.at("activations"));
    table.add_row(std::vector<Cell>{"activations", "0", "0", "0", thousands(act_size)});
    std::int64_t state_size = 0;
    if (in.runtime_zutorek) {
        state_size = flag("allocate_states") ? 0 : sum_of(params.at("states"));
        table.add_row(std::vector<Cell>{"states", "0", "0", "0", thousands(state_size)});
    }
    const std::int64_t io_inputs = flag("allocate_inputs") ? 0 : sum_of(params.at("inputs"));
    const std::int64_t io_outputs = flag("allocate_outputs") ? 0 : sum_of(params.at("outputs"));
    table.add_row(std::vector<Cell>{"io", "0", "0", "0", thousands(io_inputs + io_outputs)});
    table.add_separator();

    rt_total[3] += io_inputs + io_outputs + act_size + state_size;
    table.add_row(row("TOTAL", rt_total));
    table.add_note("*  toolchain objects (libm/libgcc*)");
    table.add_note("** RT AI runtime objects (kernels+infrastructure)");
    SizingTotals out;
    out.section_text = table.getvalue(" >>>>", true);
    table.close();

    std::int64_t all_mem_ro = rt_total[0] + rt_total[1] + rt_total[2];
    const std::int64_t all_mem_rw = rt_total[2] + rt_total[3];
    std::int64_t all_toolchain_ro = in.rt_toolchain[0] + in.rt_toolchain[1] + in.rt_toolchain[2];
    if (in.yorth) {
        // Code and data sit in separate memories: the read-only side leaves out each figure's
        // own data (the run-time's, not the grand total's, which could make it negative).
        rt_flash -= rt_own_data;
        all_mem_ro -= rt_total[2];
        all_toolchain_ro -= in.rt_toolchain[2];
    }
    TableWriter summary(2, "-");
    summary.set_title("Summary - \"" + in.target + "\" target");
    if (in.yorth)
        summary.set_header(std::vector<Cell>{"", "Code RAM (ro)", "%*", "Data RAM (rw)", "%"});
    else
        summary.set_header(std::vector<Cell>{"", "FLASH (ro)", "%*", "RAM (rw)", "%"});
    summary.add_row(std::vector<Cell>{"RT total", thousands(rt_flash), percent(rt_flash, all_mem_ro), thousands(rt_ram),
                                      percent(rt_ram, all_mem_rw)});
    summary.add_separator();
    summary.add_row(std::vector<Cell>{"TOTAL", thousands(all_mem_ro), "", thousands(all_mem_rw), ""});
    summary.add_note("*  rt/total");

    json& mf = out.memory_footprint;
    mf = json::object();
    mf["series"] = in.target;
    mf["target"] = in.target;
    mf["kernel_flash"] = rt_flash;
    mf["kernel_ram"] = rt_ram;
    mf["weights"] = weights_sum;
    mf["activations"] = sum_of(params.at("activations"));
    mf["io"] = json::array({io_inputs, io_outputs});
    mf["toolchain_flash"] = all_toolchain_ro;
    mf["toolchain_ram"] = in.rt_toolchain[2] + in.rt_toolchain[3];
    mf["toolchain"] = in.toolchain_desc;
    out.summary_text = summary.getvalue(".>>>>", true);
    summary.close();
    return out;
}

bool RtMemorySizeComputer::_has_to_be_executed() {
    const TargetFamily family = _context->get_device_info().get_target_family();
    if (family != TargetFamily::PELMO_MCU && family != TargetFamily::BRISCA && family != TargetFamily::YORTH) return false;
    const json relocatable = _context->get_option("generate.relocatable", json());
    const auto command = _context->get_command();
    // A validation on the board builds the device's program too: it is held to the same fit.
    const OptionValue mode = _context->get_option("validate.mode", OptionValue());
    const bool on_board = command == Command::VALIDATE && mode.is_string() && mode.get<std::string>() == "TARGET" &&
                          !option_truthy(_context->get_option("validate.val_from_json", OptionValue()));
    return (command == Command::ANALYZE || command == Command::GENERATE || on_board) && !option_truthy(relocatable);
}

AIPassOutcome RtMemorySizeComputer::skipped(const std::string& reason, bool log_reason) {
    if (log_reason) _logger->info(" -> " + reason);
    if (_report) _report->append_generation_report(json("\nW: runtime memory sizing skipped: " + reason + "\n"));
    return AIPassOutcome::FAILURE;
}

std::optional<std::string> RtMemorySizeComputer::compile_sources(const std::string& cc,
                                                                  const std::vector<std::string>& c_files,
                                                                  const std::vector<std::string>& objects,
                                                                  const std::string& c_flags,
                                                                  const std::vector<std::string>& inc_dir,
                                                                  const fs::path& build_dir, size_t n_generated,
                                                                  std::unique_ptr<CachedCompiles>& cached) {
    // The plain way, one compile after the other from the generated files themselves: what the
    // faster way must agree with.
    if (!option_truthy(_context->get_option("build.fast_sizing", true))) {
        for (size_t k = 0; k < c_files.size(); ++k)
            if (_compile_c_file(cc, c_files[k], c_flags, inc_dir, build_dir.string(), objects[k], _logger) != 0)
                return c_files[k];
        return std::nullopt;
    }
    // Generated sources whose byte arrays compile faster as string literals are compiled from a
    // copy (same bytes, same sections), made on the compile's own thread; the copy's folder holds
    // no header, so its includes still resolve to the generated folder. Names of the copies are
    // settled first: two generated files of one name keep the second as it is.
    const fs::path copy_dir = build_dir / "compact_src";
    std::vector<fs::path> copy_of(c_files.size());
    {
        std::set<std::string> taken;
        for (size_t k = 0; k < n_generated && k < c_files.size(); ++k)
            if (taken.insert(fs::path(c_files[k]).filename().string()).second)
                copy_of[k] = copy_dir / fs::path(c_files[k]).filename();
    }
    gu::create_directory(copy_dir);
    std::vector<char> from_copy(c_files.size(), 0);
    auto source_of = [&](size_t k) -> std::string {
        if (copy_of[k].empty()) return c_files[k];
        std::ifstream in(c_files[k], std::ios::binary | std::ios::ate);
        if (!in) return c_files[k];  // the compile says why
        std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return c_files[k];
        const auto compact = compact_byte_arrays(text);
        if (!compact) return c_files[k];
        gu::write_file_atomically(copy_of[k], *compact);
        from_copy[k] = 1;
        return copy_of[k].string();
    };
    // Objects of an earlier run whose compile had this very input are taken from the cache.
    cached = std::make_unique<CachedCompiles>(
        ObjectCache::from_option(_context->get_option("generate.sizing_cache", json(true))), build_dir, c_files.size());
    auto reuse = [&](size_t k, std::vector<std::string>& cmd) { return cached->reuse(k, cmd); };
    auto compiled = [&](size_t k, const std::vector<std::string>& cmd) { return cached->compiled(k, cmd); };
    const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // The compiler's stages pass the assembly through a pipe, not a temporary file: the same
    // object, sooner for the weights' megabytes.
    const std::vector<int> statuses = _compile_c_files(cc, c_files, objects, c_flags + " -pipe", inc_dir,
                                                       build_dir.string(), jobs, _logger, source_of, reuse, compiled);
    for (size_t k = 0; k < c_files.size(); ++k) {
        if (statuses[k] == 0) continue;
        // A copy the compiler refused (a flag that rejects the literal form): the original decides.
        if (from_copy[k]) {
            _logger->debug(" -> the compact copy of " + c_files[k] + " did not compile; compiling the file itself");
            if (_compile_c_file(cc, c_files[k], c_flags, inc_dir, build_dir.string(), objects[k], _logger) == 0)
                continue;
        }
        return c_files[k];
    }
    return std::nullopt;
}

AIPassOutcome RtMemorySizeComputer::_exec() {
    AIDeviceInfo& dev_info = _context->get_device_info();
    const bool use_txu = dev_info.use_txu();
    const bool call_kwarn = dev_info.use_kwarn();
    if (call_kwarn) throw OptionNotImplementedError("runtime memory sizing of the NPU flow");
    const json& c_config = _solution->get_c_config();
    const ApiType pub = _context->get_public_apis();
    const ApiType internal = _context->get_internal_apis();
    const bool runtime_lite_full = pub == ApiType::LITE && internal == ApiType::LITE;
    const bool runtime_zutorek = pub == ApiType::ZUTOREK && internal == ApiType::LITE;

    LevelGuard guard(_logger);
    if (option_truthy(_context->get_option("env._AI_BUILD_DEBUG", false))) _logger->setLevel(LogLevel::DEBUG);
    std::string target = dev_info.get_target();
    const TargetFamily family = dev_info.get_target_family();
    const std::string family_dir = AIDeviceInfo::get_target_family_dir(family);
    const std::string raw_name = c_config.contains("model_name") ? c_config.at("model_name").get<std::string>()
                                                                 : c_config.at("net_name").get<std::string>();
    _logger->debug("-->\n");
    // Every way out closes the level opened above, a skip or an error as well as the end (and
    // before the logger's level is restored, or the closing record would not be formatted).
    struct CloseIndent {
        Logger* logger;
        bool open = true;
        void close() {
            if (open) logger->debug("<--");
            open = false;
        }
        ~CloseIndent() { close(); }
    } close_indent{_logger};
    _logger->info("\nComputing AI RT data/code size (target=" + target + ")..");

    // A family whose installation describes no tool chain cannot be sized; say so, do not stop.
    const json& device_conf = dev_info.get_device();
    if (!device_conf.contains("compiler") || !device_conf.at("compiler").is_object())
        return skipped("no tool chain is described for the target \"" + target + "\"", true);
    const json compiler = _context->get_option("target.compiler", json());
    auto [build_options_opt, err_msg] =
        compiler.is_string() ? _get_build_options(BuildDevice::from(dev_info), compiler.get<std::string>(), _logger)
                             : _get_build_options(BuildDevice::from(dev_info), "gcc", _logger);
    if (!err_msg.empty()) return skipped(err_msg, true);
    const json& build_options = *build_options_opt;
    target = build_options.at("target").get<std::string>();

    // The name goes into a folder name: it must not lead out of the workspace. Each run builds in
    // a folder of its own, put in place as build_rt_<name> when it is done (whatever the outcome:
    // a failed link's map is looked at), so that runs started at once in one folder do not
    // remove each other's objects.
    const std::string c_name = CWriter::check_c_name(raw_name);
    // No workspace folder (an empty -w): the build goes in a folder of the run's own, removed at the end.
    const std::string named = _context->get_option("general.workspace_dir", json(".")).get<std::string>();
    const TemporaryBuildRoot own_workspace(named.empty());
    const fs::path workspace = named.empty() ? own_workspace.path() : fs::absolute(named);
    RunBuildFolder folder(workspace, "build_rt_" + c_name);
    struct PublishOnExit {
        RunBuildFolder& folder;
        ~PublishOnExit() { folder.publish(); }
    } publish_on_exit{folder};
    const fs::path build_dir = folder.path();
    // Objects kept for later runs are stored when this ends, before the folder is put in place.
    std::unique_ptr<CachedCompiles> cached;

    auto [c_files, h_files, src_dirs, inc_dir] = _get_generated_files();
    const size_t n_generated = c_files.size();
    std::vector<std::string> filters;
    for (const auto& f : c_files) filters.push_back(regex_escape(fs::path(f).stem().string()));
    const fs::path res_dir = gu::look_for_path((fs::path("targets") / family_dir / "resources" / "dummy_app").string());
    for (const auto& p : gu::sorted_glob((res_dir / "*.[cs]").string())) c_files.push_back(p.string());
    const auto scripts = gu::sorted_glob((res_dir / build_options.at("ld_file_name").get<std::string>()).string());
    if (scripts.empty())
        return skipped("no linker script matching \"" + build_options.at("ld_file_name").get<std::string>() + "\" in " +
                           res_dir.string(),
                       true);
    const std::string ld_script = scripts.front().string();

    // Stage 2: the application main and the compiles.
    json render_params = json::object();
    render_params["name"] = c_name;
    auto io_sizes = [&](const char* shapes_key, const char* net_key) {
        json sizes = json::array();
        if (c_config.contains(shapes_key)) {
            for (const auto& rec : c_config.at(shapes_key)) sizes.push_back(rec.at(1).at("array_byte_size"));
        } else {
            for (const auto& rec : c_config.at(net_key)) sizes.push_back(rec.at("array_byte_size"));
        }
        return sizes;
    };
    auto flag = [&](const char* key) {
        if (c_config.contains(key)) return non_zero(c_config.at(key));
        return option_truthy(_context->get_option(std::string("memory.") + key, false));
    };
    render_params["inputs"] = io_sizes("in_shapes", "c_net_in");
    render_params["allocate_inputs"] = flag("allocate_inputs");
    render_params["outputs"] = io_sizes("out_shapes", "c_net_out");
    render_params["allocate_outputs"] = flag("allocate_outputs");
    render_params["activations"] = _get_buffer_sizes(c_config.at(std::string(labels::ACTIVATIONS)).at("buffers"));
    render_params["weights"] = _get_buffer_sizes(c_config.at(std::string(labels::WEIGHTS)).at("buffers"));
    const std::string states_key(labels::STATES);
    render_params["states"] = c_config.contains(states_key) && c_config.at(states_key).contains("buffers")
                                  ? json(_get_buffer_sizes(c_config.at(states_key).at("buffers")))
                                  : json::array();
    render_params["allocate_activations"] = flag("allocate_activations");
    // The generated network holds its state pools itself (`<name>_states_<k>` in network.c; its
    // init takes no state buffers), so network.o's bss already counts them and the application
    // supplies none, whatever the option says: counted again as the application's they would
    // make TOTAL RAM too big by the states' size.
    render_params["allocate_states"] = true;

    const std::string tpl_name = runtime_zutorek     ? "corvane_app_main_zutorek.c.tpl"
                                 : runtime_lite_full ? "corvane_app_main_lite.c.tpl"
                                                     : "corvane_app_main_legacy.c.tpl";
    const std::string tpl_file =
        gu::look_for_path((fs::path("targets") / "common" / "resources" / "dummy_app" / tpl_name).string());
    std::error_code ec;
    if (!fs::exists(tpl_file, ec)) return skipped("unable to find the template file: " + tpl_file, true);
    const std::string tpl_dst = (build_dir / "corvane_app_main.c").string();
    render(tpl_file, tpl_dst, render_params);
    c_files.push_back(tpl_dst);
    for (const auto& d : build_options.at("inc_dir")) inc_dir.push_back(d.get<std::string>());
    std::string c_flags = build_options.at("c_flags").get<std::string>();
    if (runtime_lite_full) c_flags += " -DEXPORT_RUNTIME_LITE_APIS";
    const std::string cc = build_options.at("compiler").get<std::string>();
    const auto objects = object_names(c_files);
    // The compiler's description, asked while the sources compile.
    auto toolchain_desc = std::async(std::launch::async, [cc] { return _compiler_desc(cc, nullptr); });
    if (const auto failed = compile_sources(cc, c_files, objects, c_flags, inc_dir, build_dir, n_generated, cached))
        return skipped("compilation of " + *failed + " failed", false);
    std::vector<std::string> o_files = objects;
    o_files.push_back(build_options.at("lib_path").get<std::string>());

    // Stage 3: the link and its map.
    std::string ld_flags = build_options.at("ld_flags").get<std::string>() + " -T\"" + ld_script + "\" -Wl,-Map=" +
                           c_name + ".map,--cref";
    if (use_txu) ld_flags += " -Wl,--unresolved-symbols=ignore-in-object-files";
    ld_flags += " -o " + c_name + ".elf";
    const fs::path map_file = build_dir / (c_name + ".map");
    // A failed link may still leave a map: its figures would describe an incomplete program.
    std::vector<std::string> link_output;
    if (_link(cc, o_files, ld_flags, build_dir.string(), _logger, &link_output) != 0) {
        // Memory the device lacks is the model's fault, as the placement checks say it: the
        // same stop for every command, not a sizing that went missing.
        if (const auto overflow = memory_overflow(link_output, dev_info.get_target()))
            throw UnfeasibleAllocation("The model does not fit the device: " + *overflow);
        return skipped("the link failed", false);
    }
    CReadAndParseGccMap gcc_map(map_file.string(), false, false, _logger);
    if (option_truthy(_context->get_option("env._AI_BUILD_DEBUG", false))) gcc_map.summary(1);
    filters.push_back("NetworkR");
    filters.push_back("network_runtime");
    const std::string weights_pattern = regex_escape(c_name + (runtime_zutorek ? "_data" : "_data_params"));
    const MapModuleInfo res = gcc_map.get_info_modules(filters, PatternList{weights_pattern});
    const MapModuleInfo res_weights = gcc_map.get_info_modules(PatternList{weights_pattern});
    const MapModuleInfo res_toolchain = gcc_map.get_info_modules(PatternList{"libm", "libgcc"});

    TableWriter table(1);
    table.set_title("Requested memory size by section - \"" + target + "\" target");
    table.set_header(std::vector<Cell>{"module", "text", "rodata", "data", "bss"});
    for (const auto& m : res.modules) table.add_row(row(m.name, sizes_of(m)));
    const SectionSizes rt_toolchain = sizes_of(res_toolchain.filtered);
    table.add_row(row("lib (toolchain)*", rt_toolchain));
    table.add_separator();
    SectionSizes rt_total = sizes_of(res.filtered);
    for (size_t k = 0; k < 4; ++k) rt_total[k] += rt_toolchain[k];

    SizingTotalsInput in;
    in.target = target;
    in.yorth = family == TargetFamily::YORTH;
    in.runtime_zutorek = runtime_zutorek;
    in.call_kwarn = call_kwarn;
    in.binary = option_truthy(_context->get_option("generate.binary", false));
    in.rt_total = rt_total;
    in.rt_toolchain = rt_toolchain;
    in.weights_map = sizes_of(res_weights.filtered);
    in.render_params = render_params;
    in.toolchain_desc = toolchain_desc.get();
    _logger->debug(" compiler : " + in.toolchain_desc);
    const SizingTotals totals = finish_sizing_tables(table, in);
    _report->append_generation_report(json(totals.section_text));
    _report->update_memory_footprint(totals.memory_footprint);
    _report->append_generation_report(json(totals.summary_text));
    close_indent.close();
    guard.restore();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
