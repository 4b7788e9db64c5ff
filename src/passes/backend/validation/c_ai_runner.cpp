/*
 * Runs the generated C network on the validation inputs and keeps what it computes. _exec has
 * harness_source write a C main program around the network, compiles it with the model's own
 * sources through compile_objects, links it and runs it on this machine or on an emulated
 * Cortex-M4 board. The results come back as text on the program's output, so the markers and "@"
 * header lines that harness_source prints and the ones walk_results and its callers read must
 * change together. The outputs, and on request each C layer's first output, go to the shared
 * InputOutput store, and times or instruction counts go to the report.
 */
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/layer_timing.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/backend/builds/c_app_builder.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "passes/backend/builds/relocatable_generator.hpp"
#include "passes/backend/c_writers/c_writer.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
// The outputs the validation program can give buffers of its own to.
constexpr int kCallerOutputs = 8;
}  // namespace

namespace {

// An option that is absent or holds something other than a string reads as empty text, so the
// comparisons in wants_layers and run_place fall through to their default case instead of throwing
// on a wrong type.
std::string c_ai_runner_option_text(const Context& c, const char* key) {
    const OptionValue& v = c.get_option(key, json());
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The last lines of a tool's output, for error messages.
std::string tail_lines(const std::string& text, std::size_t n = 15) {
    // Each kept line is put after a newline and two spaces, so callers can append the result
    // straight after a colon; empty output adds nothing. With 20 lines and n = 15 the loop starts
    // at index 5, and with 10 lines it starts at 0.
    const auto lines = split_output_lines(text);
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
    return out;
}

// Shared by the host and the board builds. With -ffp-contract=off the compiler may not fuse a
// multiplication and an addition into one instruction that rounds once, which would change the low
// bits of float results from one machine to the other.
const char* const kFlags[] = {"-std=c99", "-O2", "-ffp-contract=off"};

}  // namespace

// Returns the whole C text of the validation program. The inputs hold all batches one after
// another and are embedded as byte arrays, so the program needs no files. With layer_slots at 0 no
// layer is wrapped; otherwise it is the size of the table of wrapped layers, and layer_data
// decides whether their outputs are printed besides their times.
std::string CAiRunner::harness_source(const std::string& net, const std::vector<NdArray>& inputs, std::int64_t batches,
                                      std::size_t layer_slots, bool layer_data) {
    // The generated header's macros carry the network name in capitals (AI_<NAME>_OUT_NUM), while
    // its functions use the name as given.
    const std::string up = ascii_upper(net);
    std::ostringstream c;
    // _POSIX_C_SOURCE has to be defined before the first #include: under -std=c99 the system
    // headers otherwise hide clock_gettime and CLOCK_MONOTONIC, which the host branch of val_ticks
    // uses.
    c << "/* Validation run of the network \"" << net << "\": every batch of the inputs below through the\n"
         " * generated network, each output printed in hex between two markers. Generated file. */\n"
         "#ifndef CORVANE_RT_SEMIHOSTING\n#define _POSIX_C_SOURCE 199309L\n#endif\n"
         "#include <string.h>\n\n#include \"" << net << ".h\"\n";
    if (layer_slots) c << "#include \"ai_network.h\"\n";
    // Output goes through put() alone, so the rest of the program is the same text for both
    // machines. hex() breaks its line after 32 bytes: 64 digits, a newline and the final zero take
    // 66 of the 80 characters. The last line is flushed when i + 1 == n, so a size of zero prints
    // nothing.
    c << "\n"
         "#ifdef CORVANE_RT_SEMIHOSTING\nvoid semihosting_write0(const char* text);\n"
         "static void put(const char* s) { semihosting_write0(s); }\n#else\n#include <stdio.h>\n"
         "static void put(const char* s) { fputs(s, stdout); }\n#endif\n\n"
         "static void hex(const ai_u8* p, ai_size n) {\n    static const char d[] = \"0123456789abcdef\";\n"
         "    char line[80];\n    ai_size i, k = 0;\n    for (i = 0; i < n; ++i) {\n"
         "        line[k++] = d[p[i] >> 4];\n        line[k++] = d[p[i] & 15];\n"
         "        if (k == 64 || i + 1 == n) {\n            line[k++] = '\\n';\n            line[k] = 0;\n"
         "            put(line);\n            k = 0;\n        }\n    }\n}\n\n";
    // put_number fills its buffer from the right, and the do-while makes zero print as "0"; the
    // longest 64-bit number has 20 digits, fewer than the 23 places. On the board val_ticks turns
    // a counter that runs downwards into a rising count: with a reload value of 0xFFFFFF, two
    // periods counted and a reading of 0xFFFFF0, it returns 2 * 16777216 + 15 = 33554447. The
    // second reading v2 is the one used, and v2 > v shows that a reload fell between the two.
    c << "static void put_number(ai_u64 v) {\n    char t[24];\n    int i = 22;\n    t[23] = 0;\n"
         "    do {\n        t[i--] = (char)('0' + v % 10);\n        v /= 10;\n    } while (v && i >= 0);\n"
         "    put(t + i + 1);\n}\n\n"
         // On the board SysTick counts the core clock; under qemu -icount shift=0 one tick is a
         // fixed number of instructions. The counter has 24 bits (671M instructions a period), so
         // its interrupt counts the periods and a reading joins the count and the counter.
         "#ifdef CORVANE_RT_SEMIHOSTING\n#define VAL_SYST_CSR (*(volatile ai_u32*)0xE000E010u)\n"
         "#define VAL_SYST_RVR (*(volatile ai_u32*)0xE000E014u)\n#define VAL_SYST_CVR (*(volatile ai_u32*)0xE000E018u)\n"
         "#define VAL_SCB_ICSR (*(volatile ai_u32*)0xE000ED04u)\n"
         "#ifndef VAL_SYST_RELOAD\n#define VAL_SYST_RELOAD 0xFFFFFFu\n#endif\n"
         "static volatile ai_u32 val_periods = 0;\n\n"
         "void SysTick_Handler(void);\nvoid SysTick_Handler(void) { ++val_periods; }\n\n"
         // With interrupts masked: the counter, the period count, whether a reload is pending, the
         // counter again. A reading at zero or across a reload is taken again (it is ambiguous
         // which period it belongs to); a pending reload is one period not counted yet.
         "static ai_u64 val_ticks(void) {\n    for (;;) {\n        ai_u32 v, v2, n, pending;\n"
         "        __asm__ volatile(\"cpsid i\" ::: \"memory\");\n"
         "        v = VAL_SYST_CVR;\n        n = val_periods;\n        pending = VAL_SCB_ICSR & (1u << 26);\n"
         "        v2 = VAL_SYST_CVR;\n        __asm__ volatile(\"cpsie i\" ::: \"memory\");\n"
         "        if (v == 0u || v2 == 0u || v2 > v) continue;\n        if (pending) ++n;\n"
         "        return (ai_u64)n * ((ai_u64)VAL_SYST_RELOAD + 1u) + (VAL_SYST_RELOAD - v2);\n    }\n}\n"
         // On this machine a tick is a nanosecond of the monotonic clock.
         "#else\n#include <time.h>\nstatic ai_u64 val_ticks(void) {\n    struct timespec t;\n"
         "    clock_gettime(CLOCK_MONOTONIC, &t);\n    return (ai_u64)t.tv_sec * 1000000000u + (ai_u64)t.tv_nsec;\n}\n"
         "#endif\n"
         // The ticks spent printing inside a run, left out of its time.
         "static ai_u64 val_print = 0;\n\n";
    // val_observe saves each layer's forward pointer and puts val_observed in its place; the
    // wrapper finds the original by searching for the layer, so val_layer and val_forward must
    // stay parallel. A layer without a forward function takes no slot, so the printed position
    // counts only the wrapped layers. When the table is full val_observe returns 0 and the layers
    // already wrapped stay wrapped. Printing time is summed in val_print from t1 on, and a layer
    // whose status is not OK prints its time but no outputs.
    if (layer_slots) {
        // Each layer's forward function is wrapped: the layer runs, timed ("@P <position> <ticks>
        // <name>"), then its outputs are printed under "@L <position> <output> <format> <name>"
        // when asked for. The network object is the handle.
        c << "#define VAL_LAYER_SLOTS " << layer_slots << "u\n"
             "static ai_layer* val_layer[VAL_LAYER_SLOTS];\n"
             "static ai_layer_forward_func val_forward[VAL_LAYER_SLOTS];\n"
             "static ai_u16 val_layers = 0;\n\n"
             "static void val_observed(ai_layer* layer) {\n    ai_u16 i, k;\n    ai_u64 t0, t1;\n"
             "    for (i = 0; i < val_layers && val_layer[i] != layer; ++i) {\n    }\n"
             "    if (i == val_layers) return;\n    t0 = val_ticks();\n    val_forward[i](layer);\n"
             "    t1 = val_ticks();\n"
             "    put(\"@P \");\n    put_number(i);\n    put(\" \");\n    put_number(t1 - t0);\n    put(\" \");\n"
             "    put(layer->name ? layer->name : \"?\");\n    put(\"\\n\");\n"
             "    if (layer->status != AI_LAYER_STATUS_OK || !" << (layer_data ? 1 : 0) << ") {\n"
             "        val_print += val_ticks() - t1;\n        return;\n    }\n"
             "    for (k = 0; k < layer->n_out; ++k) {\n        const ai_tensor* t = layer->out[k];\n"
             "        put(\"@L \");\n        put_number(i);\n        put(\" \");\n        put_number(k);\n"
             "        put(\" \");\n        put_number(t ? (t->format & LISIDUL_FORMAT_MASK) : 0);\n"
             "        put(\" \");\n        put(layer->name ? layer->name : \"?\");\n        put(\"\\n\");\n"
             "        if (t && t->data && t->byte_size) hex((const ai_u8*)t->data, t->byte_size);\n    }\n"
             "    val_print += val_ticks() - t1;\n}\n\n"
             "static int val_observe(ai_handle net) {\n    ai_layer* l;\n"
             "    for (l = ((ai_network*)net)->layers; l; l = l->next) {\n"
             "        if (val_layers == VAL_LAYER_SLOTS) return 0;\n"
             "        if (!l->forward) continue;\n"
             "        val_layer[val_layers] = l;\n        val_forward[val_layers++] = l->forward;\n"
             "        l->forward = val_observed;\n    }\n    return 1;\n}\n\n";
    }
    // One array per input with every batch in it. C99 allows neither an array of size zero nor an
    // empty initializer, so an input without bytes becomes one element holding 0.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        c << "static const ai_u8 val_in_" << k << "[" << std::max<std::size_t>(inputs[k].nbytes(), 1) << "] = {";
        const auto* b = reinterpret_cast<const std::uint8_t*>(inputs[k].bytes());
        // The cast to unsigned makes the stream write numbers; a std::uint8_t would go out as a
        // character.
        for (std::size_t i = 0; i < inputs[k].nbytes(); ++i) c << (i % 16 ? " " : "\n    ") << unsigned(b[i]) << ",";
        if (inputs[k].nbytes() == 0) c << "0";
        c << "\n};\n";
    }
    // Buffers for the inputs and outputs the network does not allocate (the application's own).
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // The bytes of one batch. The buffer is counted in ai_u64 so that it is aligned for 8-byte
        // elements, and the + 1 covers the remainder of the division and keeps the size above
        // zero: 400 bytes in 10 batches give 40 a batch and 40 / 8 + 1 = 6 words, 48 bytes.
        const std::size_t per = batches > 0 ? inputs[k].nbytes() / std::size_t(batches) : 0;
        c << "static ai_u64 val_io_in_" << k << "[" << per / 8 + 1 << "];\n";
    }
    // The number of outputs is not known to this function, so the generated header decides with
    // #if which buffers exist. The macros count outputs from 1 and the buffers from 0.
    for (int j = 1; j <= kCallerOutputs; ++j)
        c << "#if AI_" << up << "_OUT_NUM >= " << j << "\nstatic ai_u64 val_io_out_" << j - 1 << "[AI_" << up << "_OUT_"
          << j << "_SIZE_BYTES / 8 + 1];\n#endif\n";
    // The calls go in a fixed order: create, init with the activation pools, then inputs, and
    // outputs further down. A failure before the loop prints its reason and returns 1 before
    // BEGIN-RESULTS, so no half result can be taken for a run. The pools are rounded up to whole
    // 8-byte words, and pool_sizes gives their real size, which can exceed
    // AI_<NAME>_ACTIVATIONS_SIZE by up to 8 bytes.
    c << "\nstatic ai_u64 activations[AI_" << up << "_ACTIVATIONS_COUNT][AI_" << up << "_ACTIVATIONS_SIZE / 8 + 1];\n\n"
         "int main(void) {\n    ai_handle net = NULL;\n    ai_handle pools[AI_" << up << "_ACTIVATIONS_COUNT];\n"
         "    ai_size pool_sizes[AI_" << up << "_ACTIVATIONS_COUNT];\n    ai_buffer* in;\n    ai_buffer* out;\n"
         "    ai_u16 n_in = 0, n_out = 0, i;\n    unsigned long batch;\n"
         "    ai_u64 tick0;\n"
         "    ai_error err = " << net << "_create(&net);\n"
         "    if (err.type != AI_ERROR_NONE) {\n        put(\"CREATE-FAILED\\n\");\n        return 1;\n    }\n"
         "    for (i = 0; i < AI_" << up << "_ACTIVATIONS_COUNT; ++i) {\n        pools[i] = activations[i];\n"
         "        pool_sizes[i] = sizeof activations[i];\n    }\n"
         "    if (!" << net << "_init(net, pools, pool_sizes, AI_" << up << "_ACTIVATIONS_COUNT, NULL, 0)) {\n"
         "        put(\"INIT-FAILED\\n\");\n        return 1;\n    }\n"
         "    in = " << net << "_inputs(net, &n_in);\n";
    // Timing alone does not need every layer: the layers past the slots run untimed.
    if (layer_slots && layer_data)
        c << "    if (!val_observe(net)) {\n        put(\"LAYER-COUNT-MISMATCH\\n\");\n        return 1;\n    }\n";
    else if (layer_slots)
        c << "    (void)val_observe(net);\n";
    // The check on the count comes before the per-input lines, which index in[] by the number of
    // inputs given here.
    c << "    out = " << net << "_outputs(net, &n_out);\n"
         "    if (n_in != " << inputs.size() << ") {\n        put(\"INPUT-COUNT-MISMATCH\\n\");\n        return 1;\n    }\n";
    // The sizes must match exactly, because the run loop copies this many bytes into each input
    // and steps through the embedded array by the same amount.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::size_t per = batches > 0 ? inputs[k].nbytes() / std::size_t(batches) : 0;
        c << "    if (in[" << k << "].byte_size != " << per << "u) {\n        put(\"INPUT-SIZE-MISMATCH " << k
          << "\\n\");\n        return 1;\n    }\n";
        // An input whose memory the network already provides keeps its pointer; only a null one
        // gets the harness's buffer.
        c << "    if (!in[" << k << "].data) in[" << k << "].data = val_io_in_" << k << ";\n";
    }
    // Past the outputs it has buffers for, only an output the network allocates can be run.
    c << "    for (i = " << kCallerOutputs << "; i < n_out; ++i)\n        if (!out[i].data) {\n"
         "            put(\"OUTPUT-COUNT-MISMATCH\\n\");\n            return 1;\n        }\n";
    // These assignments stand under the same #if as the buffers' declarations, since
    // val_io_out_<n> does not exist for an output the network lacks.
    for (int j = 1; j <= kCallerOutputs; ++j)
        c << "#if AI_" << up << "_OUT_NUM >= " << j << "\n    if (!out[" << j - 1 << "].data) out[" << j - 1
          << "].data = val_io_out_" << j - 1 << ";\n#endif\n";
    // The reload value is set before the counter is cleared and started, because the counter takes
    // it at its next reload. All of this happens ahead of the first val_ticks call; with the
    // counter stopped at zero, that function would loop for ever. BEGIN-RESULTS comes after every
    // check, so what follows it is results.
    c << "#ifdef CORVANE_RT_SEMIHOSTING\n    VAL_SYST_RVR = VAL_SYST_RELOAD;\n    VAL_SYST_CVR = 0u;\n"
         "    VAL_SYST_CSR = 7u;\n#endif\n"
         "    put(\"BEGIN-RESULTS\\n\");\n    for (batch = 0; batch < " << batches << "ul; ++batch) {\n";
    // The sample is copied again for every batch, so a network that reuses its input memory during
    // a run still starts the next batch with the right data. Batch 3 of an input of 40 bytes a
    // batch starts at byte 120 of val_in_<k>.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::size_t per = batches > 0 ? inputs[k].nbytes() / std::size_t(batches) : 0;
        c << "        memcpy(in[" << k << "].data, val_in_" << k << " + batch * " << per << "u, " << per << "u);\n";
    }
    // val_print is cleared before the clock is read, so only the printing of this run is taken
    // off: 1000 ticks with 300 spent printing give "@T 700". The "@O" line ends the last layer's
    // section; without it the output bytes would be counted to that layer. END-RESULTS is printed
    // only when every batch has run, so a program that stops early leaves no closing marker.
    c << "        val_print = 0;\n        tick0 = val_ticks();\n"
         "        if (" << net << "_run(net, in, out) != 1) {\n            put(\"RUN-FAILED\\n\");\n"
         "            return 1;\n        }\n"
         "        tick0 = val_ticks() - tick0 - val_print;\n"
         "        put(\"@T \");\n        put_number(tick0);\n        put(\"\\n\");\n"
         "        put(\"@O\\n\");\n        for (i = 0; i < n_out; ++i) hex((const ai_u8*)out[i].data, out[i].byte_size);\n"
         "    }\n    put(\"END-RESULTS\\n\");\n    " << net << "_destroy(net);\n    return 0;\n}\n";
    return c.str();
}

namespace {

// The hex lines between the markers, each given to `sink` with the "@" header it follows
// (empty before any header).
template <class Sink>
void walk_results(const std::string& text, Sink&& sink) {
    // Text outside the markers is ignored, which lets other messages surround the results. The 14
    // in the substr call is the length of "BEGIN-RESULTS" with its newline.
    const auto b = text.find("BEGIN-RESULTS\n");
    const auto e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos || e < b)
        throw ValueError("the generated model's program printed no results");
    std::istringstream in(text.substr(b + 14, e - b - 14));
    // Digits are accepted in lower case only, as hex() prints them; any other character gives -1
    // and ends the parse with an error.
    const auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    // A header stays in force until the next one, so the hex lines of a long tensor all reach the
    // sink with the same header.
    std::string header;
    for (std::string line; std::getline(in, line);) {
        // Takes off the carriage return of a line that ends in CR LF, which would otherwise make
        // the line's length odd.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '@') {
            header = line;
            // A null pointer tells the sink that this call announces the header itself. The parse
            // functions rely on it: parse_ticks reads only such calls, and parse_layer_results
            // opens a new record on them.
            sink(header, nullptr, 0);
            continue;
        }
        if (line.size() % 2) throw ValueError(fmt::format("unreadable result line: {}", line));
        // The program prints 32 bytes a line, so one buffer normally holds a line; a longer one is
        // handed over in pieces of 64 bytes, in order.
        std::uint8_t bytes[64];
        std::size_t n = 0;
        for (std::size_t i = 0; i < line.size(); i += 2) {
            const int hi = nibble(line[i]), lo = nibble(line[i + 1]);
            if (hi < 0 || lo < 0) throw ValueError(fmt::format("unreadable result line: {}", line));
            if (n == sizeof bytes) {
                sink(header, bytes, n);
                n = 0;
            }
            // For example "1f" gives 1 * 16 + 15 = 31.
            bytes[n++] = std::uint8_t(hi * 16 + lo);
        }
        // An empty line arrives here with n = 0 and a pointer that is not null, so sinks add no
        // bytes and do not mistake it for a header.
        sink(header, bytes, n);
    }
}

// Maps the number that the program prints for a layer output, its format masked with
// LISIDUL_FORMAT_MASK, to an array type. An output without a tensor is printed as 0, which has no
// case here, so it ends the parse like any other format not listed.
DType dtype_of_runtime_format(unsigned code) {
    switch (code) {
        case 0x01: return DType::Float32;
        case 0x07: return DType::UInt8;
        case 0x08: return DType::Int8;
        case 0x09: return DType::UInt16;
        case 0x0A: return DType::Int16;
        case 0x0D: return DType::UInt32;
        case 0x0E: return DType::Int32;
        case 0x0F: return DType::Int64;
        case 0x10: return DType::UInt64;
        case 0x13: return DType::Bool;
        default: throw ValueError(fmt::format("a layer output of the run-time format {:#x} cannot be read back", code));
    }
}

}  // namespace

// Collects the network's output bytes of all batches in one run, without boundaries; _exec cuts
// them by the sizes it expects. The bytes under "@L" headers are passed over, so the result is the
// same whether or not layers were printed.
std::vector<std::uint8_t> CAiRunner::parse_results(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    walk_results(text, [&](const std::string& header, const std::uint8_t* p, std::size_t n) {
        if (p && (header.empty() || header == "@O")) bytes.insert(bytes.end(), p, p + n);
    });
    return bytes;
}

// Gives one number per "@T" line, in the order of the batches. The callers compare the count with
// the number of batches before they use it.
std::vector<std::uint64_t> CAiRunner::parse_ticks(const std::string& text) {
    std::vector<std::uint64_t> ticks;
    walk_results(text, [&](const std::string& header, const std::uint8_t* p, std::size_t) {
        // rfind with position 0 tests only the start of the text, so this is a prefix check.
        if (p || header.rfind("@T ", 0) != 0) return;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(header.c_str() + 3, &end, 10);
        // The whole rest of the line must be a number: "@T 1200" gives 1200, while "@T " and "@T
        // 12x" are errors.
        if (end == header.c_str() + 3 || *end != '\0') throw ValueError(fmt::format("unreadable tick line: {}", header));
        ticks.push_back(v);
    });
    return ticks;
}

// Gives one record per "@L" line, so a layer with two outputs run on three batches yields six.
// store_layers joins the batches afterwards.
std::vector<CAiRunner::LayerDump> CAiRunner::parse_layer_results(const std::string& text) {
    std::vector<LayerDump> dumps;
    walk_results(text, [&](const std::string& header, const std::uint8_t* p, std::size_t n) {
        if (header.rfind("@L ", 0) != 0) return;
        if (!p) {
            LayerDump d;
            std::istringstream words(header.substr(3));
            unsigned code = 0;
            // The format code is printed in decimal, so 0x0A arrives as 10. "@L 3 0 1 conv" reads
            // as position 3, output 0, code 1 (Float32) and the name "conv". The name comes last
            // and must not be empty, or the line is refused.
            if (!(words >> d.position >> d.output >> code >> d.name))
                throw ValueError(fmt::format("unreadable layer line: {}", header));
            d.dtype = dtype_of_runtime_format(code);
            dumps.push_back(std::move(d));
            return;
        }
        // There is a last record to append to, because walk_results passes the "@L" line itself
        // before any bytes under it. An output without data leaves its record with no bytes.
        dumps.back().bytes.insert(dumps.back().bytes.end(), p, p + n);
    });
    return dumps;
}

std::vector<std::string> CAiRunner::generated_sources(const fs::path& dir, const std::string& net) const {
    // The C files the writers of this run recorded (a lite run adds its functions file), in
    // that order; a file recorded twice is built once. The relocatable image's array is no part
    // of the program.
    std::vector<std::string> sources;
    // Without a report no file is known; _exec takes the empty list as a model that was not
    // written and stops with an error.
    if (_report == nullptr) return sources;
    std::error_code ec;
    for (const std::string& f : _report->generated_files()) {
        // The folders are compared as places on disk, so a relative and an absolute spelling of
        // the same folder agree. A file recorded without a folder counts as being in the current
        // one. With the error code passed in, a folder that does not exist is skipped instead of
        // throwing.
        const fs::path p(f);
        if (p.extension() != ".c" || !fs::equivalent(p.parent_path().empty() ? "." : p.parent_path(), dir, ec))
            continue;
        if (p.filename() == relocatable_image_c_file(net)) continue;
        if (std::find(sources.begin(), sources.end(), p.string()) == sources.end()) sources.push_back(p.string());
    }
    return sources;
}

// Tells the steps that have no operator of the original model behind them. c_layer_origins gives
// them the id -1, so their outputs are not set against a layer of the model. A transpose is
// recognised by its attribute, a conversion or cast by having no original layer type.
bool CAiRunner::is_added_layout_or_format_step(const AILayer& layer) {
    const AILayerType type = layer.get_type_enum();
    if (type == AILayerType::TRANSPOSE) return layer.get_attribute("switch_channel_position", Value(false)).truthy();
    // The model's own QUANTIZE, DEQUANTIZE or Cast keeps its operator's name.
    const std::optional<std::string>& from = layer.get_original_layer_type();
    return (type == AILayerType::CONVERSION || type == AILayerType::CAST) && (!from || from->empty());
}

// Pairs each C layer with the layer of the original model whose output it computes, in the order
// of the schedule; -1 marks a layer with none. Without a graph the ids come from the tags alone:
// merged operators and added steps are then not taken into account.
std::vector<CAiRunner::CLayerOrigin> CAiRunner::c_layer_origins(const json& conf, const AIGraph* graph) {
    std::vector<CLayerOrigin> out;
    std::map<std::string, AILayerPtr> graph_layers;
    if (graph != nullptr)
        for (const AILayerPtr& l : graph->get_layers())
            if (l) graph_layers[l->get_name()] = l;
    for (const c_conf::ScheduledLayer& scheduled : c_conf::scheduled_layers(conf)) {
        if (scheduled.layer == nullptr) continue;
        const json& rec = *scheduled.layer;
        // A record without a usable C name is passed over, since the name is the key by which
        // store_layers finds the id.
        if (!rec.is_object() || !rec.contains("layer_name") || !rec["layer_name"].is_string()) continue;
        CLayerOrigin o;
        o.c_name = rec["layer_name"].get<std::string>();
        const json* id = rec.contains("tags") && rec["tags"].is_object() && rec["tags"].contains("c_layer_id")
                             ? &rec["tags"]["c_layer_id"]
                             : nullptr;
        // An id that is absent or not an integer leaves model_id at its initial value.
        if (id && id->is_number_integer()) o.model_id = id->get<std::int64_t>();
        // A layer that took in the operators after it (an activation, say) gives the output of the
        // last of them.
        if (rec.contains("name") && rec["name"].is_string()) o.node = rec["name"].get<std::string>();
        if (!o.node.empty())
            if (const auto it = graph_layers.find(o.node); it != graph_layers.end()) {
                // The highest id among the layer and those merged into it wins: a convolution with
                // id 4 that took in layers 5 and 6 gets 6. A layer that has no id of its own does
                // not get one from its merged layers.
                for (const AILayerPtr& m : it->second->get_merged_layers())
                    if (const auto mid = m ? m->get_original_id() : std::nullopt; mid && o.model_id >= 0)
                        o.model_id = std::max(o.model_id, *mid);
                // This comes after the merge step so that an added step ends at -1 even if it
                // carried an id.
                if (is_added_layout_or_format_step(*it->second)) o.model_id = -1;
            }
        out.push_back(std::move(o));
    }
    // A model generated before: its layers as its deployment info lists them.
    if (out.empty() && conf.contains("json_c_layers") && conf.at("json_c_layers").is_array())
        for (const json& rec : conf.at("json_c_layers")) {
            if (!rec.is_object() || !rec.contains("layer_name") || !rec.at("layer_name").is_string()) continue;
            CLayerOrigin o;
            o.c_name = rec.at("layer_name").get<std::string>();
            if (rec.contains("model_id") && rec.at("model_id").is_number_integer())
                o.model_id = rec.at("model_id").get<std::int64_t>();
            out.push_back(std::move(o));
        }
    return out;
}

// Works out the mean time of an inference and the entries per layer from the program's printed
// ticks. The three results are references that the caller has set to null, an empty list and empty
// text; they stay so when the times cannot be used.
void CAiRunner::host_times(const std::string& printed, std::int64_t batches, json& duration, json& layers,
                           std::string& note) const {
    const std::vector<std::uint64_t> ticks = parse_ticks(printed);
    // One tick line per batch is required, since the mean divides by the number of batches. A
    // mismatch gives up the times without failing the validation.
    if (batches <= 0 || ticks.size() != std::size_t(batches)) return;
    std::uint64_t sum = 0;
    for (std::uint64_t t : ticks) sum += t;
    // The host program's ticks are nanoseconds, hence the factor 1e-6 to milliseconds: runs of
    // 1500000 and 2500000 ticks give 2.0 ms.
    const double total_ms = double(sum) / double(batches) * 1e-6;
    duration = total_ms;
    note = fmt::format(", {:.6f} ms per inference", total_ms);
    // The deployment info finds a layer's node by a model-layer id no earlier node holds, else
    // by its name.
    std::vector<layer_timing::Scheduled> scheduled;
    // Runs parallel to `scheduled`: the loop below adds one element to both for each layer it
    // keeps, as m_ids is read with the same index.
    std::vector<std::vector<std::string>> ids;
    std::map<std::string, AILayerPtr> graph_layers;
    if (_network != nullptr && _network->get_graph() != nullptr)
        for (const AILayerPtr& l : _network->get_graph()->get_layers())
            if (l) graph_layers[l->get_name()] = l;
    for (const c_conf::ScheduledLayer& s : c_conf::scheduled_layers(_solution->get_c_config())) {
        if (s.layer == nullptr || !s.layer->is_object()) continue;
        const json& rec = *s.layer;
        layer_timing::Scheduled one;
        one.c_name = rec.value("layer_name", std::string());
        one.node_name = rec.value("name", std::string());
        const auto it = graph_layers.find(one.node_name);
        // A layer whose node is not in the graph still adds an empty list, which keeps the two
        // vectors in step.
        ids.push_back(it == graph_layers.end() ? std::vector<std::string>{} : c_info_original_nodes(*it->second));
        scheduled.push_back(std::move(one));
    }
    // All the lists are passed at once because the id chosen for a layer depends on the ones that
    // earlier layers hold.
    const std::vector<std::string> m_ids = layer_timing::lookup_ids(ids);
    for (std::size_t i = 0; i < scheduled.size(); ++i) scheduled[i].m_id = m_ids[i];
    std::string why;
    // The same factor of 1e-6 turns the layers' ticks into milliseconds, to match total_ms. A
    // reason in `why` becomes a warning: the outputs are still compared without the times per
    // layer.
    layers = layer_timing::layer_entries(layer_timing::parse(printed), scheduled, batches, 1e-6, total_ms, why);
    if (!why.empty()) _logger->warning(fmt::format("no per-layer times of the generated model: {}", why));
}

// validate.io_only overrides the detail level. The level is compared without regard to case, and
// any text but PER_LAYER_WITH_DATA means no layer data.
bool CAiRunner::wants_layers() const {
    const Context& c = *_context;
    if (option_truthy(c.get_option("validate.io_only", json()))) return false;
    return ascii_upper(c_ai_runner_option_text(c, "validate.details")) == "PER_LAYER_WITH_DATA";
}

// Joins the dumps of the batches into one array per C layer and stores it. The arrays,
// c_layer_model_ids and c_layer_names share one index, so a layer may not be left out of just one
// of them.
void CAiRunner::store_layers(const std::vector<LayerDump>& dumps, const std::vector<CLayerOrigin>& origins,
                             std::int64_t batches) {
    // One array per C layer (its first output), all batches, (batches, -1); the layer's model
    // id and C name beside it.
    std::map<std::string, std::int64_t> id_of;
    // The C name is the key, so if two origins share a name the later one's id holds.
    for (const CLayerOrigin& o : origins) id_of[o.c_name] = o.model_id;
    // What is gathered for one position: the bytes of its batches in order, and in `seen` how many
    // batches have been added.
    struct Layer {
        std::string name;
        DType dtype = DType::UInt8;
        std::vector<std::uint8_t> bytes;
        std::int64_t seen = 0;
    };
    std::vector<Layer> layers;
    for (const LayerDump& d : dumps) {
        if (d.output != 0) continue;
        // The list grows to the highest position seen. A position that is never printed remains
        // with seen = 0, which the check further down refuses.
        if (d.position >= layers.size()) layers.resize(d.position + 1);
        Layer& l = layers[d.position];
        // The batches are joined into one array with one type, so a layer must keep its name and
        // type from the first sample on.
        if (l.seen && (l.name != d.name || l.dtype != d.dtype))
            throw RuntimeError(fmt::format("the per-layer output of C layer {} changed between samples", d.position));
        l.name = d.name;
        l.dtype = d.dtype;
        l.bytes.insert(l.bytes.end(), d.bytes.begin(), d.bytes.end());
        ++l.seen;
    }
    std::vector<NdArray> arrays;
    InputOutput& store = *_input_output;
    // The lists are filled by push_back, so what an earlier run left in the store has to go first.
    store.c_layer_model_ids.clear();
    store.c_layer_names.clear();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& l = layers[i];
        const std::size_t item = dtype_itemsize(l.dtype);
        // Each layer must have been printed once per batch, with bytes that divide evenly into
        // batches and elements. The test for batches <= 0 stands before the remainder, which would
        // otherwise divide by zero.
        if (l.seen != batches || batches <= 0 || l.bytes.size() % (item * std::size_t(batches)) != 0)
            throw RuntimeError(fmt::format("the generated model printed the output of C layer {} ({}) {} time(s) in "
                                           "{} byte(s), {} sample(s) expected",
                                           i, l.name, l.seen, l.bytes.size(), batches));
        // For example, 80 bytes of Float32 from 2 batches give 80 / 4 / 2 = 10 elements, stored
        // with the shape (2, 10).
        const std::int64_t per = std::int64_t(l.bytes.size() / item) / batches;
        arrays.push_back(NdArray::from_bytes(l.dtype, {batches, per}, l.bytes.data(), l.bytes.size()));
        const auto it = id_of.find(l.name);
        store.c_layer_model_ids.push_back(it == id_of.end() ? -1 : it->second);
        store.c_layer_names.push_back(l.name);
    }
    _logger->info(fmt::format("Per-layer outputs of the generated model: {} C layer(s)", arrays.size()));
    store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C, std::move(arrays));
}

// The check for the store matters to _exec, which uses _input_output without testing it again.
bool CAiRunner::_has_to_be_executed() {
    const Context& c = *_context;
    return c.get_command() == Command::VALIDATE && !option_truthy(c.get_option("env._DRY_RUN", json())) &&
           _input_output != nullptr;
}

// Decides where the program runs and refuses what cannot be run here. A mode other than SIMULATOR
// or TARGET, an empty one included, means this machine.
CAiRunner::Where CAiRunner::run_place(const Context& c) {
    const std::string mode = ascii_upper(c_ai_runner_option_text(c, "validate.mode"));
    const std::string desc = c_ai_runner_option_text(c, "validate.desc");
    if (mode == "SIMULATOR")
        throw ValParamError("validate --mode simulator: the in-sensor unit's simulator is not available here");
    if (mode == "TARGET") {
        // This tests the start of the description, so "serial:COM3" is refused as well as
        // "serial".
        if (desc.rfind("serial", 0) == 0)
            throw ValParamError(fmt::format("validate --desc {}: no board on a serial port here; the target mode "
                                            "runs on the emulated mps2-an386 board (Cortex-M4)",
                                            desc));
        // The core can be compared only when device information is present; without it the board
        // is taken as given.
        if (c.has_device_info() && c.get_device_info().get_target_core() != Core::M4)
            throw ValParamError(fmt::format("validate --mode target: the emulated board is a Cortex-M4, the target "
                                            "device {} has another core",
                                            c.get_device_info().get_target()));
        return Where::QEMU;
    }
    return Where::HOST;
}

// Puts together the compiler and emulator commands. _exec compiles source by source and so uses
// the separate lists; `build` is the same build as one command line. The program's path must
// remain the last word of `run`, because _exec points to it by that position when it makes the
// cache key.
CAiRunner::BoardCommands CAiRunner::board_commands(const std::string& cc, const std::vector<std::string>& sources,
                                                   const std::vector<fs::path>& include_dirs, const fs::path& elf,
                                                   const std::vector<std::string>& extra_flags) {
    const fs::path root = gu::installation_root();
    const fs::path lib = root / "targets/common/Vornix/pelmo/Tarvel-Lib/build/armgcc/cortex_m4/network_runtime.a";
    const auto src_root = gu::source_tree_root();
    const fs::path qemu = (src_root ? *src_root : root) / "tools" / "runtime_qemu";
    // The files and the tools are checked before anything is compiled, so the error names the
    // missing piece instead of showing a linker message.
    for (const fs::path& p : {lib, qemu / "startup_mps2_an386.c", qemu / "mps2_an386.ld"})
        if (!fs::exists(p)) throw FileNotFoundError(fmt::format("the emulated-board run needs {}", p.string()));
    if (!gu::which(cc)) throw FileNotFoundError(fmt::format("{} is not installed", cc));
    if (!gu::which("qemu-system-arm")) throw FileNotFoundError("qemu-system-arm is not installed");
    BoardCommands cmds;
    // The same processor and float flags go to compiling and linking: the linker picks the
    // toolchain's libraries by them, and objects built for another float calling convention do not
    // link.
    cmds.link_flags = {"-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"};
    cmds.compile_flags = cmds.link_flags;
    cmds.compile_flags.insert(cmds.compile_flags.end(), std::begin(kFlags), std::end(kFlags));
    cmds.compile_flags.insert(cmds.compile_flags.end(), extra_flags.begin(), extra_flags.end());
    // Switches the harness from stdio and the system clock to semihosting output and SysTick.
    cmds.compile_flags.push_back("-DCORVANE_RT_SEMIHOSTING");
    cmds.include_dirs.push_back((root / "runtime" / "include").string());
    for (const fs::path& d : include_dirs) cmds.include_dirs.push_back(d.string());
    cmds.sources = sources;
    cmds.sources.push_back((qemu / "startup_mps2_an386.c").string());
    // The order matters: the linker resolves archives from left to right, so the run-time library
    // comes before the -lm, -lc and -lgcc it may draw on. -nostartfiles leaves the start to the
    // startup source added above, and nosys.specs supplies stubs for the system calls of the C
    // library.
    cmds.link_tail = {"-T", (qemu / "mps2_an386.ld").string(), "-nostartfiles", "--specs=nosys.specs", lib.string(),
                      "-lm", "-lc", "-lgcc", "-o", elf.string()};
    std::vector<std::string>& argv = cmds.build;
    argv = {cc};
    argv.insert(argv.end(), cmds.compile_flags.begin(), cmds.compile_flags.end());
    for (const std::string& d : cmds.include_dirs) argv.push_back("-I" + d);
    argv.insert(argv.end(), cmds.sources.begin(), cmds.sources.end());
    argv.insert(argv.end(), cmds.link_tail.begin(), cmds.link_tail.end());
    // -icount shift=0: the virtual clock advances one nanosecond per instruction, so SysTick
    // (25 MHz) ticks once per kInstructionsPerTick instructions.
    cmds.run = {"qemu-system-arm", "-M", "mps2-an386", "-nographic", "-monitor", "none", "-serial", "none",
                "-semihosting-config", "enable=on,target=native", "-icount", "shift=0", "-kernel", elf.string()};
    return cmds;
}

namespace {

bool nibble_codes(const AIFormat& f) { return f.is_quantized_integer(4); }

// 4-bit codes as the C tensors hold them: two a byte, the first in the low nibble; each sample
// starts a byte of its own.
NdArray nibble_packed(const NdArray& codes, std::int64_t batches) {
    // An odd count gives the last byte one code and leaves its high nibble at zero: 3 codes take
    // (3 + 1) / 2 = 2 bytes, and the codes 1, 2, 3 become 0x21, 0x03.
    const std::int64_t per = batches > 0 ? codes.size() / batches : 0;
    const std::int64_t bytes = (per + 1) / 2;
    // The codes are ORed into place below, so this counts on the array starting out zeroed.
    NdArray out(DType::UInt8, NdShape{batches, bytes});
    auto o = out.view<std::uint8_t>();
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t i = 0; i < per; ++i) {
            // The mask keeps the low four bits of a negative code too: -1 becomes 0x0F.
            const auto code = static_cast<std::uint8_t>(codes.get_int(b * per + i) & 0x0F);
            o[static_cast<std::size_t>(b * bytes + i / 2)] |= static_cast<std::uint8_t>(code << (4 * (i % 2)));
        }
    return out;
}

// The other way: `count` codes from their packed bytes, sign-extended for a signed format.
std::vector<std::uint8_t> nibble_unpacked(const std::uint8_t* bytes, std::size_t count, bool is_signed) {
    // Gives one byte per code, so that the results can be stored as an ordinary array. With an odd
    // count the last high nibble is not read.
    std::vector<std::uint8_t> codes(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t c = static_cast<std::uint8_t>((bytes[i / 2] >> (4 * (i % 2))) & 0x0F);
        // Bit 3 is the sign of a 4-bit code: 0x0F becomes 0xFF, which is -1 as a signed byte,
        // while an unsigned format keeps 15.
        if (is_signed && (c & 0x08)) c = static_cast<std::uint8_t>(c | 0xF0);
        codes[i] = c;
    }
    return codes;
}

}  // namespace

// Compiles the sources to objects and returns their absolute paths in the order of the sources.
// Throws with the end of the compiler's output when a source fails, so the caller can link
// whatever it gets back.
std::vector<std::string> CAiRunner::compile_objects(const std::string& cc, const std::vector<std::string>& sources,
                                                    const std::string& flags,
                                                    const std::vector<std::string>& include_dirs,
                                                    const fs::path& build, const std::string& net,
                                                    const std::string& device, const std::string& prefix) {
    // Each source is compiled on its own into the build folder, so that a source compiled before
    // byte for byte, with the same compiler, flags and headers (the same model validated again,
    // its harness for the same inputs), takes its object from the build-object cache (and a host
    // link of the same objects its program). Object names are the sources' stems, numbered where two agree.
    // The compiles run in the build folder: every path they are given is absolute.
    const fs::path folder = fs::absolute(build);
    std::vector<std::string> files, dirs;
    for (const std::string& s : sources) files.push_back(fs::absolute(s).string());
    for (const std::string& d : include_dirs) dirs.push_back(fs::absolute(d).string());
    std::vector<std::string> names = CAppBuilder::object_names(files);
    // The prefix keeps the objects of the board ("m4_") apart from the host's, as both builds use
    // the same folder.
    for (std::string& name : names) name = prefix + name;
    std::vector<std::string> objects;
    for (const std::string& name : names) {
        objects.push_back((folder / name).string());
        // Recorded before the compiler runs, so that an object left by a failed command is known
        // as well.
        gu::journal_file(objects.back());
    }
    CachedCompiles cached(ObjectCache::from_option(_context->get_option("generate.sizing_cache", json(true))), folder,
                          files.size());
    std::vector<ProcessResult> results;
    CAppBuilder::CompileRun run;
    run.timeout = timeout;
    run.results = &results;
    // hardware_concurrency may return 0 when the number is not known, so the lower bound gives one
    // job at least.
    const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Both callbacks get the index of the source, the same k for files, names and results, and
    // hand the work on to `cached`.
    const std::vector<int> statuses = CAppBuilder::_compile_c_files(
        cc, files, names, flags, dirs, folder.string(), jobs, _logger, {},
        [&](size_t k, std::vector<std::string>& cmd) { return cached.reuse(k, cmd); },
        [&](size_t k, const std::vector<std::string>& cmd) { return cached.compiled(k, cmd); }, run);
    // The first failing source in list order is the one reported, whatever order the parallel jobs
    // ended in.
    for (std::size_t k = 0; k < statuses.size(); ++k)
        if (statuses[k] != 0 || !results[k].ok())
            throw RuntimeError(fmt::format("building the generated model {} for {} failed ({}):{}", net, device,
                                           results[k].status_text(), tail_lines(results[k].stdout_data)));
    if (cached.reused() > 0)
        _logger->debug(fmt::format("{} of {} object(s) of the validation program from the build-object cache",
                                   cached.reused(), files.size()));
    return objects;
}

// Runs the whole validation: checks the inputs, writes the harness, builds, runs, cuts the printed
// bytes into arrays, stores them and reports. The place to run is settled first, so a mode that
// cannot be served fails before any file is written.
AIPassOutcome CAiRunner::_exec() {
    const Context& c = *_context;
    const Where at = run_place(c);
    InputOutput& store = *_input_output;
    const std::vector<NdArray>& inputs = store.get_data(IOType::INPUT, RunPlatform::TARGET_C);
    // A network without inputs (a constant output) runs once.
    if (inputs.empty() && !_get_c_io_infos("c_net_in").names.empty())
        throw ValParamError("no validation inputs for the generated model (C formats)");
    // The first dimension of the first input is the number of samples; an input without dimensions
    // counts as one sample.
    const std::int64_t batches = inputs.empty() ? 1 : inputs[0].ndim() ? inputs[0].dim(0) : 1;
    // The harness has one batch loop and divides every input by the same number of batches, so the
    // inputs must agree on it.
    for (std::size_t k = 1; k < inputs.size(); ++k)
        if ((inputs[k].ndim() ? inputs[k].dim(0) : 1) != batches)
            throw ValParamError(fmt::format("validation inputs differ in sample count: input 1 has {}, input {} has {}",
                                            batches, k + 1, inputs[k].ndim() ? inputs[k].dim(0) : 1));
    const json& conf = _solution->get_c_config();
    if (!conf.contains("net_name")) throw KeyError("'net_name': the C description names no network");
    // The name is pasted into the C source as part of identifiers and is used for file names,
    // hence the check before any use.
    const std::string net = CWriter::check_c_name(conf.at("net_name").get<std::string>());
    const CIoInfos outs = _get_c_io_infos("c_net_out");
    // The bytes the C reads: 4-bit inputs packed two codes a byte.
    std::vector<NdArray> c_inputs = inputs;
    if (conf.contains("c_net_in")) {
        const CIoInfos ins = _get_c_io_infos("c_net_in");
        // Only the copy handed to the harness is packed; the stored inputs keep one code per
        // element. The loop stops at the shorter of the two lists.
        for (std::size_t k = 0; k < c_inputs.size() && k < ins.formats.size(); ++k)
            if (nibble_codes(ins.formats[k])) c_inputs[k] = nibble_packed(inputs[k], batches);
    }

    const fs::path out_dir = CWriter::_resolve_dest_dir(c).first;
    // The model's files are where its writers put them: this run's output folder, or, for a
    // model generated before (validation from its deployment-info file), that model's folder.
    fs::path dir = out_dir;
    if (_report != nullptr)
        for (const std::string& f : _report->generated_files())
            if (fs::path(f).filename() == net + ".c") {
                dir = fs::path(f).parent_path().empty() ? fs::path(".") : fs::path(f).parent_path();
                break;
            }
    std::vector<std::string> sources = generated_sources(dir, net);
    if (sources.empty() || !fs::exists(dir / (net + ".h")))
        throw FileNotFoundError(fmt::format("the generated model {} is not in {}: the C files were not written", net,
                                            dir.string()));
    const std::vector<CLayerOrigin> origins =
        _solution == nullptr ? std::vector<CLayerOrigin>{}
                             : c_layer_origins(_solution->get_c_config(),
                                               _network != nullptr ? _network->get_graph().get() : nullptr);
    // Read once, because the harness, the choice of what to parse and the instruction count must
    // all follow the same decision.
    const bool per_layer = wants_layers();
    const fs::path build = out_dir / "validation_build";
    gu::create_directory(build);
    const fs::path harness = build / (net + "_val_main.c");
    // On this machine every layer is timed (its share of the inference goes to the reports).
    const bool timed = per_layer || at == Where::HOST;
    // The table has 16 slots more than the description lists layers, so 10 origins give 26. Past
    // that the harness stops with LAYER-COUNT-MISMATCH when layer data is wanted, and otherwise
    // leaves the remaining layers untimed. On the board without layer data the count is 0 and
    // nothing is wrapped.
    CWriter::write_file_atomically(
        harness, harness_source(net, c_inputs, batches, timed ? origins.size() + 16 : 0, per_layer));
    sources.push_back(harness.string());

    std::vector<std::string> argv;
    std::vector<std::string> run_argv;
    std::string device;
    const fs::path root = gu::installation_root();
    fs::path program;  // what the compiler makes
    ProcessOptions opts;
    opts.timeout = timeout;
    // The error messages below quote stdout_data, so what the compiler writes to its error stream
    // has to land there.
    opts.merge_stderr = true;
    if (at == Where::HOST) {
        // The copy written beside the model, else the installed library.
        fs::path rt = dir / "corvane_rt";
        fs::path lib = rt / "lib" / "libcorvane_rt.a";
        if (!fs::exists(lib)) {
            // rt is replaced along with lib, so the headers taken from it below belong to the
            // library that gets linked.
            rt = root / "runtime";
            // The in-sensor family's dense weights are grouped by two: the build that reads them so.
            lib = rt / "lib" / (c.is_yorth_runtime() ? "dense_pairs/libcorvane_rt.a" : "libcorvane_rt.a");
        }
        const fs::path inc = rt / "include";
        if (!fs::exists(lib))
            throw FileNotFoundError(fmt::format("the run-time library is neither in {} nor in {}",
                                                (dir / "corvane_rt").string(), rt.string()));
        const fs::path exe = program = build / (net + "_val_host");
        device = "host (" + host_cc + ")";
        std::string flags;
        // Each flag leaves a space behind it, so a further one can be appended directly.
        for (const char* f : kFlags) flags += std::string(f) + " ";
        // The harness swaps the layers' forward functions: their records must be writable.
        if (timed) flags += "-DAI_LAYER_RECORDS_WRITABLE";
        const std::vector<std::string> objects =
            compile_objects(host_cc, sources, flags, {inc.string(), dir.string()}, build, net, device);
        argv = {host_cc};
        argv.insert(argv.end(), objects.begin(), objects.end());
        // The library follows the objects, since the linker takes from an archive only what the
        // objects before it still need.
        argv.insert(argv.end(), {lib.string(), "-lm", "-o", exe.string()});
        run_argv = {exe.string()};
    } else {
        const fs::path elf = program = build / (net + "_val.elf");
        BoardCommands cmds = board_commands(target_cc, sources, {dir}, elf,
                                            timed ? std::vector<std::string>{"-DAI_LAYER_RECORDS_WRITABLE"}
                                                  : std::vector<std::string>{});
        device = "mps2-an386 Cortex-M4 (emulated by qemu)";
        // Compiled source by source (the objects of an identical build come from the cache, as the
        // host program's do), then linked: the same program as the one-line build.
        std::string flags;
        for (const std::string& f : cmds.compile_flags) flags += f + " ";
        const std::vector<std::string> objects =
            compile_objects(target_cc, cmds.sources, flags, cmds.include_dirs, build, net, device, "m4_");
        argv = {target_cc};
        argv.insert(argv.end(), cmds.link_flags.begin(), cmds.link_flags.end());
        argv.insert(argv.end(), objects.begin(), objects.end());
        // The tail ends with -o and the program's path, so nothing else has to be added.
        argv.insert(argv.end(), cmds.link_tail.begin(), cmds.link_tail.end());
        run_argv = std::move(cmds.run);
    }
    // The program is the compiler's file: a failed command takes it back like the ones it wrote.
    gu::journal_file(program);
    _logger->debug(format_command_line(argv));
    // A link made before from the same bytes is copied from the build-object cache.
    const LinkRun linked =
        cached_link(ObjectCache::from_option(c.get_option("generate.sizing_cache", json(true))), argv, opts);
    if (linked.from_cache) _logger->debug("the validation program from the build-object cache: the same link ran before");
    const ProcessResult& built = linked.result;
    if (!built.ok())
        throw RuntimeError(fmt::format("building the generated model {} for {} failed ({}):{}", net, device,
                                       built.status_text(), tail_lines(built.stdout_data)));
    _logger->info(fmt::format("\nRunning the generated C model on the {}...", device));
    const auto t0 = std::chrono::steady_clock::now();
    // The board counts instructions, not time: the same program prints the same, so an earlier run
    // of these bytes on this emulator serves (only a run that succeeded is kept). On this machine
    // each run measures its times anew.
    std::optional<ObjectCache> run_cache;
    // Stays empty on this machine and when the cache is turned off; the program is then run and
    // its output is not kept.
    std::optional<std::string> run_key;
    if (at == Where::QEMU) {
        run_cache = ObjectCache::from_option(c.get_option("generate.sizing_cache", json(true)));
        // The index names the last word of run_argv, the program's path.
        if (run_cache) run_key = ObjectCache::run_key(run_argv, run_argv.size() - 1);
    }
    std::optional<std::string> kept_output = run_key ? run_cache->fetch_output(*run_key) : std::nullopt;
    const bool from_cache = kept_output.has_value();
    ProcessResult ran;
    // A kept output is dressed up as a successful run, so the checks and the parsing below are the
    // same for both cases.
    if (from_cache) {
        ran.argv = run_argv;
        ran.exit_code = 0;
        ran.stdout_data = std::move(*kept_output);
        _logger->debug("the board run's output from the build-object cache: the same program ran before");
    } else {
        ran = run_process(run_argv, opts);
        if (ran.ok() && run_key) run_cache->store_output(*run_key, ran.stdout_data);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ran.ok())
        throw RuntimeError(fmt::format("the generated model {} failed on the {} ({}):{}", net, device,
                                       ran.status_text(), tail_lines(ran.stdout_data)));
    const std::vector<std::uint8_t> bytes = parse_results(ran.stdout_data);

    // Split the printed bytes: batch after batch, output after output.
    std::vector<std::size_t> sizes;
    std::size_t per_batch = 0;
    for (std::size_t i = 0; i < outs.shapes.size(); ++i) {
        const DType t = outs.formats[i].get_dtype();
        const std::size_t count = std::size_t(shape_size(outs.shapes[i]));
        // The size as printed, not as stored: 5 codes of 4 bits take 3 bytes, while 5 floats take
        // 20.
        sizes.push_back(nibble_codes(outs.formats[i]) ? (count + 1) / 2 : count * dtype_itemsize(t));
        per_batch += sizes.back();
    }
    // The loop below reads by offsets without further checks, so the total has to be exact first.
    // It also catches a description of the outputs that does not fit the program that ran.
    if (bytes.size() != per_batch * std::size_t(batches))
        throw RuntimeError(fmt::format("the generated model {} printed {} result bytes, {} batch(es) of {} expected",
                                       net, bytes.size(), batches, per_batch));
    std::vector<NdArray> arrays;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<std::uint8_t> data;
        std::size_t offset = 0;
        for (std::size_t j = 0; j < i; ++j) offset += sizes[j];
        for (std::int64_t b = 0; b < batches; ++b) {
            // With outputs of 8 and 3 bytes a batch has 11, so the second output of batch 2 starts
            // at 2 * 11 + 8 = 30.
            const auto* from = bytes.data() + std::size_t(b) * per_batch + offset;
            if (nibble_codes(outs.formats[i])) {
                const auto codes = nibble_unpacked(from, std::size_t(shape_size(outs.shapes[i])), outs.formats[i].is_signed());
                data.insert(data.end(), codes.begin(), codes.end());
            } else {
                data.insert(data.end(), from, from + sizes[i]);
            }
        }
        // The samples become the leading dimension, in front of the output's own shape.
        NdShape shape{batches};
        shape.insert(shape.end(), outs.shapes[i].begin(), outs.shapes[i].end());
        arrays.push_back(NdArray::from_bytes(outs.formats[i].get_dtype(), shape, data.data(), data.size()));
    }
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, std::move(arrays));
    if (per_layer) store_layers(parse_layer_results(ran.stdout_data), origins, batches);
    // On the emulated board: instructions per inference (the mean over the samples), not cycles.
    // The program's prints fall inside the measured run when the layers are printed.
    json instructions = nullptr;
    std::string count_text;
    if (at == Where::QEMU && !per_layer) {
        const std::vector<std::uint64_t> ticks = parse_ticks(ran.stdout_data);
        // When the counts do not agree the figure stays null and the run still succeeds.
        if (ticks.size() == std::size_t(batches) && batches > 0) {
            std::uint64_t sum = 0;
            for (std::uint64_t t : ticks) sum += t;
            // The multiplication comes before the division so that less is lost to rounding: with
            // 40 instructions a tick, 7 ticks over 2 samples give 280 / 2 = 140, whereas dividing
            // first would give 3 * 40 = 120.
            const std::uint64_t per = sum * kInstructionsPerTick / std::uint64_t(batches);
            instructions = per;
            count_text = fmt::format(", {} instructions per inference (qemu instruction count, not cycles)", per);
        }
    }
    // On this machine the program times each inference and each layer (nanoseconds of the
    // monotonic clock); on the board only the whole inference is counted.
    json duration = nullptr;
    json layers = json::array();
    // Passes count_text as the note, so the report's sentence ends in a time on this machine and
    // in an instruction count on the board.
    if (at == Where::HOST) host_times(ran.stdout_data, batches, duration, layers, count_text);
    // The entry has the same keys for both machines: duration_ms is filled for the host, and the
    // board's instruction count goes under "cycles". A figure that was not measured stays null.
    _report->append_execution_report(
        json(fmt::format("Generated model run on the {}: {} sample(s) in {:.3f} s (build and load included{}){}",
                         device, batches, seconds,
                         from_cache ? "; the output of an earlier run of the same program" : "", count_text)),
        json({{"device", device},
              {"duration_ms", duration},
              {"cycles", instructions},
              {"cycles_by_macc", nullptr},
              {"init_time_ms", nullptr},
              {"install_time_ms", nullptr},
              {"layers", std::move(layers)}}));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
