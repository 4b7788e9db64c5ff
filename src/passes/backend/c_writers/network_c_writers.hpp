// The writers of the generated network: its C source, header and size macros
// (NetworkCWriter), its weights as C tables (WeightsCWriter), the lite-kernel bodies of hybrid
// layers (HybridLiteCWriter), the lambda functions (LambdaFunctionsCWriter) and the run-time
// library copied beside them (RuntimeGenerator).
#pragma once

#include <string>
#include <vector>

#include "passes/backend/c_writers/c_writer.hpp"

namespace corvane {

class AIGraph;

// Every kernel entry point of the run-time library (its kernels.list).
const std::vector<std::string>& runtime_kernel_names();

class NetworkCWriter final : public CWriter {
public:
    NetworkCWriter() : CWriter(AIPassType::NETWORK_C_WRITER) {}
    // "<name>.c", "<name>.h", "<name>_config.h" into `src_dir` / `inc_dir`, from `c_conf`. A layer
    // whose forward function the library lacks stops it (NotImplementedError naming both) before
    // any file is written. Returns the written paths. `split_weights`: each weight array is a C
    // array of its own (--split-weights), which the tensors name.
    static std::vector<std::string> write(const nlohmann::ordered_json& c_conf, const std::filesystem::path& src_dir,
                                          const std::filesystem::path& inc_dir, bool split_weights = false);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class WeightsCWriter final : public CWriter {
public:
    WeightsCWriter() : CWriter(AIPassType::WEIGHTS_C_WRITER) {}
    // "<name>_data.c/.h" (table of the weight pools) and "<name>_data_params.c/.h" (the pools'
    // bytes as const tables; with `split_weights` one table per weight array). Returns the
    // written paths.
    static std::vector<std::string> write(const nlohmann::ordered_json& c_conf, const std::filesystem::path& src_dir,
                                          const std::filesystem::path& inc_dir, bool split_weights = false);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class HybridLiteCWriter final : public CWriter {
public:
    HybridLiteCWriter() : CWriter(AIPassType::HYBRID_LITE_C_WRITER) {}
    // "<name>_lite.c" / "<name>_lite.h": one `void forward_lite_<layer>(ai_layer* layer)` per
    // record of c_conf[HYBRID_LITE][LAYERS]. A record with "calls" (rendered lite kernel calls:
    // {"name", "args", "declarations", "structure"}) calls those kernels over the tensors of the
    // layer record it receives; one without runs its legacy "forward" on it. A kernel the library
    // lacks stops it (NotImplementedError naming layer and kernel); a name, argument or
    // declaration that is not the C it claims to be is refused (ValueError); nothing is written
    // then. Returns the written paths.
    static std::vector<std::string> write(const nlohmann::ordered_json& c_conf, const std::filesystem::path& src_dir,
                                          const std::filesystem::path& inc_dir);
    static nlohmann::ordered_json build_view(const nlohmann::ordered_json& c_conf);
    // Adds "calls" to each record whose layer of `graph` offers the lite interface, its tensors
    // addressed through the record ("layer->in[0]->data"). All or nothing.
    static void render_calls(nlohmann::ordered_json& c_conf, AIGraph& graph);

protected:
    // Runs when layers were rendered through the lite interface.
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class LambdaFunctionsCWriter final : public CWriter {
public:
    LambdaFunctionsCWriter() : CWriter(AIPassType::LAMBDA_FUNCTIONS_C_WRITER) {}

protected:
    // Skips a network without lambda layers (no "lambda_functions" in c_conf).
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class RuntimeGenerator final : public CWriter {
public:
    RuntimeGenerator() : CWriter(AIPassType::RUNTIME_GENERATOR) {}
    // Copies the library headers into "<dir>/corvane_rt/include" and the host archive into
    // "<dir>/corvane_rt/lib" from the installation's "runtime" folder; for a target core whose
    // build of the library is installed ("runtime/<core_lib_dir>/network_runtime.a", e.g.
    // "lib/cortex_m4"), that archive too, as "<dir>/corvane_rt/<core_lib_dir>/libcorvane_rt.a".
    // With dense_pairs, the host archive is the build whose int8 dense kernels read the weights
    // grouped by two ("runtime/lib/dense_pairs"), as the generator lays them out for the
    // in-sensor family. Returns the written paths.
    static std::vector<std::string> write(const std::filesystem::path& dir, const std::string& core_lib_dir = "",
                                          bool dense_pairs = false);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
