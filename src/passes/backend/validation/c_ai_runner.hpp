// Runs the generated C model on the validation inputs: built with the run-time library into a
// small program of its own (the inputs as C data, the outputs printed in hex), run as a child
// process on this machine (mode "host", cc) or on the emulated Cortex-M4 board mps2-an386
// (mode "target", arm-none-eabi-gcc and qemu). The outputs go to the store as the C model's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "passes/backend/validation/io_data.hpp"

namespace corvane {

class AIGraph;
class AILayer;

class CAiRunner final : public IOData {
public:
    CAiRunner() : IOData(AIPassType::C_AI_RUNNER) {}

    enum class Where { HOST, QEMU };
    // Where the run's validation mode runs the generated model; ValParamError for a mode or board
    // that is not available here (the simulator, a serial port, a device of another core than the
    // emulated board's). The validate pass list asks it before any pass writes a file.
    static Where run_place(const Context& context);

    // The program's C text: `net` the network name, `inputs` one array per input holding all
    // batches, `batches` their count.
    // `layer_slots` > 0: each of up to that many layers is timed, and prints its outputs after it
    // ran when `layer_data`.
    static std::string harness_source(const std::string& net, const std::vector<NdArray>& inputs,
                                      std::int64_t batches, std::size_t layer_slots = 0, bool layer_data = true);
    // The output bytes printed between BEGIN-RESULTS and END-RESULTS (the layers' blocks left
    // out); ValueError when the markers are missing or a line is no hex.
    static std::vector<std::uint8_t> parse_results(const std::string& text);
    // One layer output as the program printed it: the layer's position in the run, the output's
    // index, its element type and the C layer's name; in print order (sample after sample).
    struct LayerDump {
        std::size_t position = 0;
        std::size_t output = 0;
        DType dtype = DType::UInt8;
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    static std::vector<LayerDump> parse_layer_results(const std::string& text);
    // SysTick ticks of each run on the emulated board ("@T" lines), in run order.
    static std::vector<std::uint64_t> parse_ticks(const std::string& text);
    // Instructions per SysTick tick on mps2-an386 under -icount shift=0 (1 GHz virtual clock,
    // 25 MHz core clock).
    static constexpr std::uint64_t kInstructionsPerTick = 40;

    // The emulated-board build of `sources` into `elf` (the run-time library for the Cortex-M4,
    // the board's start-up and memory map; `extra_flags` before the sources) and the qemu command
    // that runs it. FileNotFoundError when a tool or a board file is missing.
    // `build` is one command; the same build in steps, so that each source's object can come from
    // the build-object cache: each of `sources` (the start-up's included) compiled with `cc`,
    // `compile_flags` and `include_dirs`, then `cc`, `link_flags`, the objects and `link_tail`.
    struct BoardCommands {
        std::vector<std::string> build;
        std::vector<std::string> run;
        std::vector<std::string> sources;
        std::vector<std::string> compile_flags;
        std::vector<std::string> include_dirs;
        std::vector<std::string> link_flags;
        std::vector<std::string> link_tail;
    };
    static BoardCommands board_commands(const std::string& cc, const std::vector<std::string>& sources,
                                        const std::vector<std::filesystem::path>& include_dirs,
                                        const std::filesystem::path& elf,
                                        const std::vector<std::string>& extra_flags = {});

    // A C layer of the description, in run order: its C name, the graph layer it renders (empty
    // when not known) and the model layer (the TFLite operator index, the ONNX node's or Keras
    // layer's position) whose output it gives, -1 for none.
    struct CLayerOrigin {
        std::string c_name;
        std::string node;
        std::int64_t model_id = -1;
    };
    // The layer records of the C description `conf` in the order the C code runs them, the
    // graph's layers telling the model layers an activation merged into a layer stands for; a
    // model generated before gives its deployment info's list.
    static std::vector<CLayerOrigin> c_layer_origins(const nlohmann::ordered_json& conf, const AIGraph* graph);
    // A layer the tool put in, not the model: a transpose at a network edge that gives or takes
    // the model's layout, or a conversion or cast a pass put behind a layer (a forced output
    // type, a change of format between layers). It carries a model id for the reports but stands
    // for no model layer's output (its data are in another layout or format than its
    // producer's), so no per-layer pair takes it.
    static bool is_added_layout_or_format_step(const AILayer& layer);

    // Compiler and emulator commands (tests give others); a child still running after
    // `timeout` is killed and reported.
    std::string host_cc = "cc";
    std::string target_cc = "arm-none-eabi-gcc";
    std::chrono::milliseconds timeout = std::chrono::minutes(10);

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    std::vector<std::string> generated_sources(const std::filesystem::path& dir, const std::string& net) const;
    // The objects of a validation program's sources, compiled with `cc` in `build` (or taken from
    // the cache), their names `prefix` and the sources' stems.
    std::vector<std::string> compile_objects(const std::string& cc, const std::vector<std::string>& sources,
                                             const std::string& flags, const std::vector<std::string>& include_dirs,
                                             const std::filesystem::path& build, const std::string& net,
                                             const std::string& device, const std::string& prefix = {});
    bool wants_layers() const;
    // The mean inference time (ms) and the per-layer entries of the execution record from what a
    // run on this machine printed; left as they are when the run printed no times.
    void host_times(const std::string& printed, std::int64_t batches, nlohmann::ordered_json& duration,
                    nlohmann::ordered_json& layers, std::string& note) const;
    void store_layers(const std::vector<LayerDump>& dumps, const std::vector<CLayerOrigin>& origins,
                      std::int64_t batches);
};

}  // namespace corvane
