#include "passes/backend/c_writers/network_c_writers.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <set>
#include <filesystem>
#include <optional>
#include <regex>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "irs/objects/custom_layers_information.hpp"

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/ai_array.hpp"
#include "passes/backend/c_writers/network_c_view.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::vector<std::string>& runtime_kernel_names() {
    static const std::vector<std::string> names = {
#include "corvane_rt_kernels.inc"
    };
    return names;
}

namespace {

bool described(const Solution* solution) {
    return solution != nullptr && solution->get_c_config().is_object() && solution->get_c_config().contains("net_name");
}

void record(Report* report, const std::vector<std::string>& files) {
    if (report == nullptr) return;
    for (const auto& f : files) report->append_generated_file(f);
}

}  // namespace

namespace {

// Every template is rendered before the first file is in place, so a template fault leaves no
// partial set of files. Each is rendered into a temporary file beside its target and renamed over
// it once all are done: a weight file's text (five bytes a weight byte) is then held once, in the
// view, not a second time as the file's text.
template <class Env>
std::vector<std::string> render_then_write(const Env& env, const json& vars,
                                           const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<fs::path> temps;
    const auto drop_temps = [&] {
        std::error_code ignored;
        for (const auto& t : temps) fs::remove(t, ignored);
    };
    const auto cannot_write = [](const fs::path& p, int err) {
        return OSError(fmt::format("cannot write {}: {}", p.string(), std::strerror(err ? err : EIO)));
    };
    try {
        for (const auto& [t, p] : files) {
            temps.push_back(p.parent_path() / fmt::format(".{}.tmp{}", p.filename().string(), ::getpid()));
            errno = 0;
            std::ofstream out(temps.back(), std::ios::binary | std::ios::trunc);
            if (!out) throw cannot_write(p, errno);
            env.render_to(t, vars, out);
            out.flush();
            if (!out) throw cannot_write(p, errno);
            out.close();
            if (!out) throw cannot_write(p, errno);
        }
    } catch (...) {
        drop_temps();
        throw;
    }
    std::vector<std::string> written;
    for (size_t i = 0; i < files.size(); ++i) {
        if (const std::error_code ec = gu::rename_into_place(temps[i], files[i].second)) {
            temps.erase(temps.begin(), temps.begin() + static_cast<std::ptrdiff_t>(i));
            drop_temps();
            throw OSError(fmt::format("cannot write {}: {}", files[i].second.string(), ec.message()));
        }
        written.push_back(files[i].second.string());
    }
    return written;
}

}  // namespace

std::vector<std::string> NetworkCWriter::write(const json& c_conf, const fs::path& src_dir, const fs::path& inc_dir,
                                               bool split_weights) {
    // The network files name the weight tables; only the data files write them.
    json view = c_writers::build_network_view(c_conf, split_weights, false);
    const auto& kernels = runtime_kernel_names();
    // The library's functions, and those the network source defines itself (a merged layer's
    // function and its buffer loop).
    std::vector<std::string> defined;
    for (const auto& f : view["functions"]) {
        defined.push_back(f["name"].get<std::string>());
        defined.push_back(f["name"].get<std::string>() + "_buffer");
    }
    auto known = [&](const std::string& f) {
        return std::find(kernels.begin(), kernels.end(), f) != kernels.end() ||
               std::find(defined.begin(), defined.end(), f) != defined.end();
    };
    for (const auto& l : view["layers"]) {
        // A lite function is generated beside the network (HybridLiteCWriter checks its kernels).
        const std::string f = l["forward"].get<std::string>();
        // A custom layer's forward function is the user's, in the user's C file.
        const bool custom = l.contains("custom") && l["custom"].is_boolean() && l["custom"].get<bool>();
        if (!l["lite"].get<bool>() && !custom && !known(f))
            throw NotImplementedError(fmt::format("layer {}: the run-time library has no kernel {}",
                                                  l["model_name"].get<std::string>(), f));
        // The functions a layer hands its kernel (element operations, activations, pools): a name
        // the library lacks would only fail when the user builds the files.
        const std::string params = l["params"].get<std::string>();
        static const std::regex fn_re(R"(=\s*(?:AI_HANDLE_PTR\()?((?:ai|forward|nl_func|pool_func)_[A-Za-z0-9_]+))");
        for (auto it = std::sregex_iterator(params.begin(), params.end(), fn_re); it != std::sregex_iterator(); ++it) {
            const std::string g = (*it)[1];
            if (!known(g))
                throw NotImplementedError(fmt::format("layer {}: the run-time library has no function {}",
                                                      l["model_name"].get<std::string>(), g));
        }
    }
    const std::string name = view["name"].get<std::string>();
    const auto env = template_env();
    json vars = json::object();
    vars["net"] = std::move(view);
    const std::vector<std::pair<std::string, fs::path>> files = {{"network.j2.c", src_dir / (name + ".c")},
                                                                 {"network.j2.h", inc_dir / (name + ".h")},
                                                                 {"network_config.j2.h", inc_dir / (name + "_config.h")}};
    return render_then_write(env, vars, files);
}

namespace {
bool split_weights_asked(const Context& c) { return option_truthy(c.get_option("generate.split_params", json(false))); }
}  // namespace

bool NetworkCWriter::_has_to_be_executed() { return described(_solution); }

AIPassOutcome NetworkCWriter::_exec() {
    const auto [src, inc] = _resolve_dest_dir(*_context);
    record(_report, write(_solution->get_c_config(), src, inc, split_weights_asked(*_context)));
    return AIPassOutcome::SUCCESS;
}

std::vector<std::string> WeightsCWriter::write(const json& c_conf, const fs::path& src_dir, const fs::path& inc_dir,
                                               bool split_weights) {
    json view = c_writers::build_network_view(c_conf, split_weights);
    const std::string name = view["name"].get<std::string>();
    const auto env = template_env();
    json vars = json::object();
    vars["net"] = std::move(view);
    const std::vector<std::pair<std::string, fs::path>> files = {
        {"network_data_params.j2.c", src_dir / (name + "_data_params.c")},
        {"network_data_params.j2.h", inc_dir / (name + "_data_params.h")},
        {"network_data.j2.c", src_dir / (name + "_data.c")},
        {"network_data.j2.h", inc_dir / (name + "_data.h")}};
    return render_then_write(env, vars, files);
}

bool WeightsCWriter::_has_to_be_executed() { return described(_solution); }

AIPassOutcome WeightsCWriter::_exec() {
    const auto [src, inc] = _resolve_dest_dir(*_context);
    record(_report, write(_solution->get_c_config(), src, inc, split_weights_asked(*_context)));
    return AIPassOutcome::SUCCESS;
}

namespace {

// The layers of a lite run that offer the lite interface: the lite writer calls their kernels.
std::vector<AILayerPtr> lite_layers(Context* context, AINetwork* network) {
    std::vector<AILayerPtr> out;
    if (!context || context->get_internal_apis() != ApiType::LITE || !network || !network->get_graph()) return out;
    for (const auto& l : network->get_graph()->get_layers()) {
        const auto apis = l->get_internal_apis();
        if (std::find(apis.begin(), apis.end(), ApiType::LITE) != apis.end()) out.push_back(l);
    }
    return out;
}

}  // namespace

bool HybridLiteCWriter::_has_to_be_executed() {
    if (!described(_solution)) return false;
    const json& conf = _solution->get_c_config();
    if (!c_conf::lite_layer_records(conf).empty()) return true;
    // Lite layers without any record must stop the run here, not leave a network without them.
    return !lite_layers(_context, _network).empty();
}

namespace {

bool is_c_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string ident_of(const json& v, const std::string& what) {
    if (!v.is_string() || !is_c_identifier(v.get<std::string>()))
        throw ValueError(fmt::format("c_conf: {} {} is not a C identifier", what, v.dump()));
    return v.get<std::string>();
}

// An argument is one C expression: nothing in it may end the statement, open a block, start a
// comment or a directive, or hold a string.
std::string argument_of(const json& v, const std::string& layer) {
    if (!v.is_string()) throw ValueError(fmt::format("c_conf: an argument of layer {} is not a text", layer));
    const std::string s = v.get<std::string>();
    bool ok = !s.empty() && s.find("/*") == std::string::npos && s.find("//") == std::string::npos;
    int depth = 0;
    for (char c : s) {
        if (c == ';' || c == '{' || c == '}' || c == '#' || c == '"' || c == '\'' || c == '\\' || c == '\n' || c == '\r')
            ok = false;
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) ok = false;
        if (c == ',' && depth == 0) ok = false;
    }
    if (!ok || depth != 0) throw ValueError(fmt::format("c_conf: argument '{}' of layer {} is no single C expression", s, layer));
    return s;
}

// "static const ai_u8 conv1_shifts[3] = {2, 0, 7};" and nothing else.
std::string declaration_of(const json& v, const std::string& layer) {
    if (!v.is_string()) throw ValueError(fmt::format("c_conf: a declaration of layer {} is not a text", layer));
    const std::string s = v.get<std::string>();
    // The head by pattern, the initialiser by a plain character scan: a regular expression over
    // an initialiser of thousands of values recursed once a character and overflowed the stack.
    static const std::regex head(R"(static (const )?ai_[a-z0-9_]+ [A-Za-z_][A-Za-z0-9_]*\[[0-9]+\] = \{)");
    const auto open = s.find(" = {");
    bool ok = open != std::string::npos && s.size() >= open + 6 && s.compare(s.size() - 2, 2, "};") == 0 &&
              std::regex_match(s.substr(0, open + 4), head);
    if (ok) {
        static const std::string allowed =
            "-+0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_., ()";
        ok = s.find_first_not_of(allowed, open + 4) == s.size() - 2;
    }
    if (!ok) throw ValueError(fmt::format("c_conf: declaration '{}' of layer {} is malformed", s, layer));
    return s;
}

}  // namespace

json HybridLiteCWriter::build_view(const json& c_conf) {
    const std::string name = ident_of(c_conf.contains("net_name") ? c_conf["net_name"] : json(), "the network name");
    const json& records = c_conf::lite_layer_records(c_conf);
    const auto& kernels = runtime_kernel_names();
    auto known = [&](const std::string& k) { return std::find(kernels.begin(), kernels.end(), k) != kernels.end(); };
    json functions = json::array();
    std::set<std::string> names;
    for (const auto& r : records) {
        if (!r.is_object() || !r.contains("lite_function"))
            throw ValueError("c_conf: a lite layer record has no lite_function");
        // A lite graph's function runs its layers' records: the network source defines it.
        if (r.contains("lite_graph_members")) continue;
        const std::string fn = ident_of(r["lite_function"], "the lite function");
        const std::string layer = r.contains("layer") && r["layer"].is_object() && r["layer"].contains("name") &&
                                          r["layer"]["name"].is_string()
                                      ? r["layer"]["name"].get<std::string>()
                                      : fn;
        json body = json::array();
        if (r.contains("calls") && !r["calls"].empty()) {
            for (const auto& c : r["calls"]) {
                const std::string kernel = ident_of(c.contains("name") ? c["name"] : json(), "the lite kernel of " + layer);
                if (!known(kernel))
                    throw NotImplementedError(fmt::format("layer {}: the run-time library has no kernel {}", layer, kernel));
                if (c.contains("declarations"))
                    for (const auto& d : c["declarations"]) {
                        const std::string text = declaration_of(d, layer);
                        const std::string dname = text.substr(0, text.find('['));
                        if (!names.insert(dname.substr(dname.rfind(' ') + 1)).second)
                            throw ValueError(fmt::format("c_conf: layer {} declares {} a second time", layer, dname));
                        body.push_back({{"text", "    " + text}});
                    }
                if (c.contains("structure") && c["structure"].is_object()) {
                    const json& st = c["structure"];
                    const std::string type = ident_of(st.value("type", json()), "the argument structure of " + layer);
                    const std::string var = ident_of(st.value("variable", json()), "the argument variable of " + layer);
                    std::vector<std::string> fields;
                    for (const auto& f : st.value("fields", json::array())) {
                        if (!f.is_array() || f.size() != 2)
                            throw ValueError(fmt::format("c_conf: a structure field of layer {} is no pair", layer));
                        fields.push_back(fmt::format(".{} = {}", ident_of(f[0], "a structure field"), argument_of(f[1], layer)));
                    }
                    body.push_back({{"text", fmt::format("    {} {} = {{{}}};", type, var, fmt::format("{}", fmt::join(fields, ", ")))}});
                }
                std::vector<std::string> args;
                for (const auto& a : c.value("args", json::array())) args.push_back(argument_of(a, layer));
                body.push_back({{"text", fmt::format("    {}({});", kernel, fmt::join(args, ", "))}});
            }
        } else {
            // A layer without a lite kernel runs its legacy forward function on its record.
            const std::string fwd = ident_of(r.contains("forward") ? r["forward"] : json(), "the forward function of " + layer);
            // A user custom layer's forward function is defined in the user's C file.
            const bool user = fwd.starts_with(CustomLayersInformation::C_FUNCTIONS_PREFIX().at("forward"));
            if (!known(fwd) && !user)
                throw NotImplementedError(fmt::format("layer {}: the run-time library has no kernel {}", layer, fwd));
            if (user) body.push_back({{"text", fmt::format("    void {}(ai_layer* layer);", fwd)}});
            body.push_back({{"text", fmt::format("    {}(layer);", fwd)}});
        }
        if (!names.insert(fn).second) throw ValueError(fmt::format("c_conf: the lite function {} is defined twice", fn));
        functions.push_back({{"name", fn}, {"layer", layer}, {"body", body}});
    }
    return {{"name", name}, {"functions", functions}};
}

std::vector<std::string> HybridLiteCWriter::write(const json& c_conf, const fs::path& src_dir, const fs::path& inc_dir) {
    const json view = build_view(c_conf);
    const std::string name = view["name"].get<std::string>();
    const auto env = template_env();
    const json vars = {{"net", view}};
    return render_then_write(env, vars,
                             {{"network_lite.j2.c", src_dir / (name + "_lite.c")},
                              {"network_lite.j2.h", inc_dir / (name + "_lite.h")}});
}

void HybridLiteCWriter::render_calls(json& c_conf, AIGraph& graph) {
    const std::string hyb(labels::HYBRID_LITE), layers_key(labels::LAYERS);
    if (!c_conf.contains(hyb) || !c_conf[hyb].contains(layers_key)) return;
    // Every call is rendered before the description changes.
    std::vector<std::pair<std::size_t, json>> rendered;
    json& records = c_conf[hyb][layers_key];
    // The graph's layers by name, read once (a search per record is quadratic on long graphs);
    // of two of one name the later one, as a search through the whole list would find.
    std::unordered_map<std::string, AILayerPtr> by_name;
    for (const auto& l : graph.get_layers()) by_name.insert_or_assign(l->get_name(), l);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json& r = records[i];
        if (r.contains("calls") || !r.contains("layer") || !r["layer"].contains("name")) continue;
        const std::string lname = r["layer"]["name"].get<std::string>();
        const auto found = by_name.find(lname);
        const AILayerPtr layer = found == by_name.end() ? nullptr : found->second;
        if (!layer) throw ValueError(fmt::format("c_conf: the lite record of {} names no layer of the graph", lname));
        auto* lite = dynamic_cast<AILayerLite*>(layer.get());
        const auto apis = layer->get_internal_apis();
        if (!lite || std::find(apis.begin(), apis.end(), ApiType::LITE) == apis.end()) continue;
        // The tensors are reached through the layer record the generated function receives.
        CConf array_init = CConf::object();
        // The record's tensor lists are the chain's, NULL holes included (a dense kernel's absent
        // scale before its offset): the k-th tensor sits at the chain's k-th non-NULL place.
        auto address = [&](const std::vector<AITensorPtr>& ts, const char* list, const char* key) {
            const json& chain = r["layer"].value("tensor_chain", json::object());
            std::vector<std::size_t> places;
            const json entries = chain.value(key, json::array());
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i] != "NULL") places.push_back(i);
            for (std::size_t k = 0; k < ts.size(); ++k)
                for (const auto& a : ts[k]->get_arrays())
                    array_init[a->get_name()] = {
                        {"offset", fmt::format("layer->{}[{}]->data", list, k < places.size() ? places[k] : k)}};
        };
        const auto [ins, outs] = layer->get_io_tensors(
            graph, AILayer::TensorKinds{AITensor::TYPES::ACTIVATIONS, AITensor::TYPES::PLACEHOLDER});
        const auto weights = layer->get_weights_tensors(graph), scratch = layer->get_scratch_tensors(graph);
        const json& chain = r["layer"].value("tensor_chain", json::object());
        auto count = [&](const char* k) {
            std::size_t n = 0;
            for (const auto& t : chain.value(k, json::array()))
                if (t != "NULL") ++n;
            return n;
        };
        if (count("input") != ins.size() || count("output") != outs.size() || count("weights") != weights.size() ||
            count("scratch") != scratch.size())
            throw ValueError(fmt::format("layer {}: its record's tensor chain does not list the tensors its lite call reads",
                                         lname));
        address(ins, "in", "input");
        address(outs, "out", "output");
        address(weights, "weights", "weights");
        address(scratch, "scratch", "scratch");
        json calls = json::array();
        for (const auto& c : lite->render_lite_calls(graph, &array_init)) calls.push_back(c.to_conf());
        rendered.emplace_back(i, std::move(calls));
    }
    for (auto& [i, calls] : rendered) records[i]["calls"] = std::move(calls);
}

AIPassOutcome HybridLiteCWriter::_exec() {
    json& conf = _solution->get_c_config();
    if (_network && _network->get_graph()) {
        AIGraph& graph = *_network->get_graph();
        render_calls(conf, graph);
        // A layer that the run puts on the lite interface must have a record to be called from.
        std::set<std::string> recorded;
        for (const auto& r : c_conf::lite_layer_records(conf))
            if (r.is_object() && r.contains("layer") && r["layer"].contains("name"))
                recorded.insert(r["layer"]["name"].get<std::string>());
        for (const auto& l : lite_layers(_context, _network))
            if (!recorded.count(l->get_name()))
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: layer {} runs through the lite interface, but the network description "
                    "holds no record of it to call its kernel from",
                    l->get_name()));
    }
    const auto [src, inc] = _resolve_dest_dir(*_context);
    record(_report, write(conf, src, inc));
    return AIPassOutcome::SUCCESS;
}

bool LambdaFunctionsCWriter::_has_to_be_executed() {
    if (!described(_solution)) return false;
    const json& conf = _solution->get_c_config();
    return conf.contains("lambda_functions") && !conf["lambda_functions"].empty();
}

AIPassOutcome LambdaFunctionsCWriter::_exec() {
    throw NotImplementedError("LambdaFunctionsCWriter: C functions of lambda layers");
}

namespace {
// Where the installation keeps the build of the library for a core with a folder of its own
// ("lib/cortex_m4"); none for the host ("lib") or no core.
std::optional<fs::path> core_archive(const std::string& core_lib_dir) {
    if (core_lib_dir.empty() || fs::path(core_lib_dir) == fs::path("lib")) return std::nullopt;
    return gu::installation_root() / "runtime" / core_lib_dir / "network_runtime.a";
}
}  // namespace

std::vector<std::string> RuntimeGenerator::write(const fs::path& dir, const std::string& core_lib_dir, bool dense_pairs) {
    const fs::path from = gu::installation_root() / "runtime";
    if (!fs::is_directory(from / "include"))
        throw FileNotFoundError(fmt::format("the run-time library is not installed in {}", from.string()));
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const auto& e : fs::directory_iterator(from / "include"))
        if (e.path().extension() == ".h") copies.emplace_back(e.path(), dir / "corvane_rt" / "include" / e.path().filename());
    const fs::path lib = from / "lib" / (dense_pairs ? "dense_pairs/libcorvane_rt.a" : "libcorvane_rt.a");
    if (!fs::exists(lib)) throw FileNotFoundError(fmt::format("the run-time library archive {} is missing", lib.string()));
    copies.emplace_back(lib, dir / "corvane_rt" / "lib" / "libcorvane_rt.a");
    // The firmware build links the target core's archive; an installation built without that
    // core's cross compiler has none, and the host archive alone is shipped as before.
    std::error_code ec;
    if (const auto core_lib = core_archive(core_lib_dir); core_lib && fs::is_regular_file(*core_lib, ec))
        copies.emplace_back(*core_lib, dir / "corvane_rt" / core_lib_dir / "libcorvane_rt.a");
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> written;
    for (const auto& [src, dst] : copies) {
        gu::create_directory(dst.parent_path());
        std::ifstream in(src, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        write_file_atomically(dst, ss.str());
        written.push_back(dst.string());
    }
    return written;
}

bool RuntimeGenerator::_has_to_be_executed() { return described(_solution); }

AIPassOutcome RuntimeGenerator::_exec() {
    std::string core_lib_dir;
    if (_context->has_device_info() && _context->get_device_info().get_target_core() != Core::NONE)
        core_lib_dir = _context->get_device_info().get_lib_dir();
    record(_report, write(_resolve_dest_dir(*_context).first, core_lib_dir, _context->is_yorth_runtime()));
    // A firmware for this target cannot link the host archive: say so now, not at the user's link.
    std::error_code ec;
    if (const auto core_lib = core_archive(core_lib_dir); core_lib && !fs::is_regular_file(*core_lib, ec))
        _logger->warning(fmt::format(
            "no run-time library for the target's core in this installation ({} is missing): corvane_rt/lib "
            "holds the host library only, and a firmware for this target needs the library built for its core",
            core_lib->string()));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
