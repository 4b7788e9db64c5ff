#include "passes/backend/c_writers/network_c_writers.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/base/general_utilities.hpp"
#include "irs/base/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/backend/c_writers/network_c_view.hpp"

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

// Every template is rendered before the first file is written, so a template fault leaves no
// partial set of files.
template <class Env>
std::vector<std::string> render_then_write(const Env& env, const json& vars,
                                           const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<std::string> texts, written;
    for (const auto& [t, p] : files) texts.push_back(env.render(t, vars));
    for (size_t i = 0; i < files.size(); ++i) {
        CWriter::write_file_atomically(files[i].second, texts[i]);
        written.push_back(files[i].second.string());
    }
    return written;
}

}  // namespace

std::vector<std::string> NetworkCWriter::write(const json& c_conf, const fs::path& src_dir, const fs::path& inc_dir) {
    const json view = c_writers::build_network_view(c_conf);
    const auto& kernels = runtime_kernel_names();
    auto known = [&](const std::string& f) { return std::find(kernels.begin(), kernels.end(), f) != kernels.end(); };
    for (const auto& l : view["layers"]) {
        const std::string f = l["forward"].get<std::string>();
        if (!known(f))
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
    const json vars = {{"net", view}};
    const std::vector<std::pair<std::string, fs::path>> files = {{"network.j2.c", src_dir / (name + ".c")},
                                                                 {"network.j2.h", inc_dir / (name + ".h")},
                                                                 {"network_config.j2.h", inc_dir / (name + "_config.h")}};
    return render_then_write(env, vars, files);
}

bool NetworkCWriter::_has_to_be_executed() { return described(_solution); }

AIPassOutcome NetworkCWriter::_exec() {
    const auto [src, inc] = _resolve_dest_dir(*_context);
    record(_report, write(_solution->get_c_config(), src, inc));
    return AIPassOutcome::SUCCESS;
}

std::vector<std::string> WeightsCWriter::write(const json& c_conf, const fs::path& src_dir, const fs::path& inc_dir) {
    const json view = c_writers::build_network_view(c_conf);
    const std::string name = view["name"].get<std::string>();
    const auto env = template_env();
    const json vars = {{"net", view}};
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
    record(_report, write(_solution->get_c_config(), src, inc));
    return AIPassOutcome::SUCCESS;
}

bool HybridLiteCWriter::_has_to_be_executed() {
    if (!described(_solution)) return false;
    const json& conf = _solution->get_c_config();
    const std::string hyb(labels::HYBRID_LITE), layers(labels::LAYERS);
    return conf.contains(hyb) && conf[hyb].is_object() && conf[hyb].contains(layers) && !conf[hyb][layers].empty();
}

AIPassOutcome HybridLiteCWriter::_exec() {
    throw NotImplementedError("HybridLiteCWriter: C bodies of layers rendered through the lite interface");
}

bool LambdaFunctionsCWriter::_has_to_be_executed() {
    if (!described(_solution)) return false;
    const json& conf = _solution->get_c_config();
    return conf.contains("lambda_functions") && !conf["lambda_functions"].empty();
}

AIPassOutcome LambdaFunctionsCWriter::_exec() {
    throw NotImplementedError("LambdaFunctionsCWriter: C functions of lambda layers");
}

std::vector<std::string> RuntimeGenerator::write(const fs::path& dir) {
    const fs::path from = gu::installation_root() / "runtime";
    if (!fs::is_directory(from / "include"))
        throw FileNotFoundError(fmt::format("the run-time library is not installed in {}", from.string()));
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const auto& e : fs::directory_iterator(from / "include"))
        if (e.path().extension() == ".h") copies.emplace_back(e.path(), dir / "corvane_rt" / "include" / e.path().filename());
    const fs::path lib = from / "lib" / "libcorvane_rt.a";
    if (!fs::exists(lib)) throw FileNotFoundError(fmt::format("the run-time library archive {} is missing", lib.string()));
    copies.emplace_back(lib, dir / "corvane_rt" / "lib" / "libcorvane_rt.a");
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> written;
    for (const auto& [src, dst] : copies) {
        fs::create_directories(dst.parent_path());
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
    record(_report, write(_resolve_dest_dir(*_context).first));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
