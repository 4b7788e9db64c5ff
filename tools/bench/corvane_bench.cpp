// corvane-bench: instructions per inference of the shared models written as C over the run-time
// library, against the framework's reference kernels (INSTRUCTIONS.tsv). Each model becomes a C
// program (the test support writer), is compiled with the library's sources at -O2 on the host
// twice (one and two inferences) and run under callgrind; the difference is one inference.
// Run by hand; it is a measurement, not a test. int8 outputs must equal the reference data byte
// for byte, float outputs agree within a relative 1e-5 (the framework may add in another order).
//
//   corvane-bench [--models DIR] [--no-callgrind] [--keep DIR] [--cc CC] [--runtime DIR] [--m4 [--m4-os] [--m4-layers]]
//                 [MODEL...]
//
// --m4 measures what `generate` ships on the Cortex-M4 instead: each int8 model of
// reference/INSTRUCTIONS_M4.tsv goes through `corvane generate --target pelmof4`; a firmware is
// built from the output folder alone (the generated C, its corvane_rt headers and the shipped
// cortex_m4 archive, with the README's firmware flags) at -O2, and at -Os with --m4-os, and run on
// qemu's mps2-an386 with -icount shift=0, where the virtual clock advances 1 ns per instruction:
// SysTick at the 25 MHz core clock then ticks once per 40 instructions. One inference after a
// warm-up one is timed (the cost of reading the counter taken off); its outputs must equal TFLite
// Micro's reference outputs byte for byte. Printed per model: those instructions, the figure of
// TFLite Micro with CMSIS-NN from the same file, the ratio, flash (.text with read-only data,
// .ARM.exidx and .data, less the embedded test input) and static RAM (.data + .bss, the
// activations included, no stack). --m4-layers adds each layer's instructions.
//
// MODEL filters by substring of the model path (e.g. "cifar10_q"). --no-callgrind only builds and
// runs each program once, checking its outputs against the reference data (a smoke run).
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_min_reader.hpp"
#include "unit/support/rt_model_c.hpp"

namespace fs = std::filesystem;

namespace {

const char* const kModelList[] = {
    "tflite-micro/hello_world_int8.tflite",   "tflite-micro/hello_world_float.tflite",
    "tflite-micro/magic_wand.tflite",         "tflite-micro/micro_speech_quantized.tflite",
    "tflite-micro/network_tester/network_model.tflite",
    "tinymaix/cifar10_q.tflite",              "tinymaix/cifar10_f.tflite",
    "tinymaix/mnist_arduino_q.tflite",        "tinymaix/mnist_dw_q.tflite",
    "tinymaix/mnist_dw_f.tflite",             "tinymaix/mnist_rect_q.tflite",
    "tinymaix/mnist_resnet_q.tflite",         "tinymaix/mnist_resnet_f.tflite",
    "tinymaix/mnist_valid_q.tflite",          "tinymaix/mnist_valid_f.tflite",
    "tinymaix/vww96_q.tflite",                "tinymaix/vww96_f.tflite",
};

// Settings of one run, filled by main from the command line and read-only from then on. The two
// default folders are fixed at build time.
struct Options {
    fs::path models = CORVANE_BENCH_MODELS;
    fs::path runtime = CORVANE_BENCH_RUNTIME;
    // Empty means a temporary folder per process, deleted at the end; a given folder is created if
    // needed and left with the sources, programs and logs in it.
    fs::path keep;
    std::string cc = "cc";
    bool callgrind = true;
    // m4_layers and m4_opt have an effect on the --m4 path alone; setting them does not switch
    // that path on.
    bool m4 = false, m4_layers = false;
    // Used twice: as the compiler flag of the firmware and, by comparison with "-Os", to choose
    // the peer's columns in the table.
    std::string m4_opt = "-O2";
    // A model is taken when its path contains at least one of these; an empty list takes all of
    // them.
    std::vector<std::string> filters;
};

// One shell word out of any path. Inside single quotes the shell knows no escape, so a quote
// character has to close the string, add an escaped quote and open it again: it's becomes
// 'it'\''s'.
std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// Gives back the raw status of std::system, which is not the exit code itself, so callers compare
// it with 0 and nothing else. The log is truncated by each call: whatever is needed from it must
// be read before the next run with the same log.
int run(const std::string& cmd, const fs::path& log) { return std::system((cmd + " > " + quote(log) + " 2>&1").c_str()); }

// A file that cannot be opened reads as an empty string, so a lost log leads to an empty message
// or no results, not to an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Output bytes from a program's log, as both the host program and the firmware print them. Without
// both markers the result is empty, which same_outputs then refuses by its size against any
// non-empty reference.
std::vector<int8_t> parse_hex(const std::string& text) {
    std::vector<int8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS");
    const auto e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    // 13 is the length of "BEGIN-RESULTS"; the slice ends just before the second marker.
    std::istringstream in(text.substr(b + 13, e - b - 13));
    std::string line;
    // Reading by words makes the line breaks irrelevant; each word is cut into pairs of digits.
    // "ff05" gives 255 and 5, stored as -1 and 5.
    while (in >> line)
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(int8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

// int8 outputs byte for byte; float outputs within a relative 1e-5.
bool same_outputs(const tflmin::Model& m, const std::vector<int8_t>& got, const std::vector<int8_t>& expected) {
    // Equal lengths let one offset walk both buffers below.
    if (got.size() != expected.size()) return false;
    size_t at = 0;
    for (int k : m.outputs) {
        const auto& t = m.tensors.at(k);
        // Element count of the tensor; a shape without dimensions stays at 1, a scalar.
        std::size_t n = 1;
        for (auto d : t.shape) n *= std::size_t(d);
        if (t.type == tflmin::FLOAT32) {
            for (size_t i = 0; i < n; ++i, at += 4) {
                // The bytes carry no alignment for float, hence the copies instead of a pointer
                // cast.
                float g, e;
                std::memcpy(&g, got.data() + at, 4);
                std::memcpy(&e, expected.data() + at, 4);
                // The bound is relative above magnitude 1 and absolute below it: for e = 200 it is
                // 0.002, for e = 0.01 it is 0.00001, so values near zero do not demand impossible
                // precision. Written as a negated <=, the test also fails when either side is NaN.
                if (!(std::fabs(g - e) <= 1e-5f * std::max(1.0f, std::fabs(e)))) return false;
            }
        } else {
            for (size_t i = 0; i < n; ++i, ++at)
                if (got[at] != expected[at]) return false;
        }
    }
    // Bytes left over after the last output tensor count as a difference.
    return at == got.size();
}

// Multiply-accumulates of the convolutions and fully connected layers.
std::int64_t macs_of(const tflmin::Model& m) {
    // Bias additions and all other operators add nothing, so a model without these three layer
    // kinds gives 0; the printing code checks for that before it divides.
    std::int64_t total = 0;
    for (const auto& op : m.operators) {
        auto count = [&](int k) {
            std::int64_t n = 1;
            for (auto d : m.tensors.at(k).shape) n *= d;
            return n;
        };
        if (op.builtin == tflmin::CONV_2D) {
            // Each output element needs one product per filter cell and input channel. An output
            // of (1, 8, 8, 16) with weights (16, 3, 3, 8) gives 1024 * 3 * 3 * 8 = 73728.
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (out_ch, fh, fw, in_ch per group)
            total += count(op.outputs[0]) * std::int64_t(w[1]) * w[2] * w[3];
        } else if (op.builtin == tflmin::DEPTHWISE_CONV_2D) {
            // A depthwise output element reads one input channel, so the channel dimension is left
            // out: 1024 outputs with a 3 x 3 filter give 9216.
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (1, fh, fw, out_ch)
            total += count(op.outputs[0]) * std::int64_t(w[1]) * w[2];
        } else if (op.builtin == tflmin::FULLY_CONNECTED) {
            // Each output value takes one product per input: 10 units over 64 inputs give 640.
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (units, n_in)
            total += count(op.outputs[0]) * std::int64_t(w.back());
        }
    }
    return total;
}

// The "summary:" or "totals:" figure of a callgrind output file; -1 when absent.
std::int64_t callgrind_total(const fs::path& file) {
    // "summary:" wins wherever it stands, since "totals:" is taken only while nothing has been
    // found. std::stoll stops after the first number, so with several event columns the first one
    // counts. An unreadable file also ends as -1.
    std::ifstream in(file);
    std::string line;
    std::int64_t total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0) total = std::stoll(line.substr(8));
        else if (line.rfind("totals:", 0) == 0 && total < 0) total = std::stoll(line.substr(7));
    }
    return total;
}

// Outcome of one host model. When skip is set the other fields may be only partly filled, and main
// prints the reason alone.
struct Result {
    std::string skip;  // non-empty: why the model was not measured
    // ours is instructions for one inference and stays -1 when callgrind is switched off.
    std::int64_t macs = 0, ours = -1;
    // exact has a meaning only when checked is true; checked stays false for a model without
    // reference outputs.
    bool exact = false, checked = false;
};

// Takes one model through reading, C generation, building, output check and counting, and stops at
// the first step that fails.
Result bench(const Options& opt, const std::string& name, const fs::path& dir,
             const std::vector<std::map<std::string, std::string>>& manifest) {
    Result r;
    const fs::path file = opt.models / "tflite" / name;
    // The comma expression stores the reason in r.skip and then returns r; the other early exits
    // use the same form.
    if (!fs::exists(file)) return r.skip = "no model file " + file.string(), r;
    const tflmin::Model model = tflmin::Model::load(file.string());
    r.macs = macs_of(model);
    // Reference inputs (network_tester's own input, else seed 1) and the outputs for them.
    const std::string seed = name.find("network_tester") != std::string::npos ? "given" : "1";
    // Both are filled in manifest order. The rows of a model must therefore list its inputs and
    // outputs in the order of the model's own tensor lists, because the C writer gets the inputs
    // by position and same_outputs walks the outputs in model order.
    std::vector<std::vector<int8_t>> inputs;
    std::vector<int8_t> expected;
    for (const auto& row : manifest) {
        if (row.at("model") != name || row.at("seed") != seed) continue;
        const auto bytes = rtdata::read_bytes(opt.models / "reference" / row.at("file"));
        if (row.at("direction") == "in") inputs.push_back(bytes);
        else expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // A model without reference inputs is still measured, on zeros of the right size: one byte per
    // element for int8, four otherwise, so a float input of 1960 elements gets 7840 bytes.
    if (inputs.empty())
        for (int k : model.inputs) {
            std::size_t n = 1;
            for (auto d : model.tensors.at(k).shape) n *= std::size_t(d);
            inputs.emplace_back(n * (model.tensors.at(k).type == tflmin::INT8 ? 1 : 4), int8_t(0));
        }
    // Filled by the writer when it returns an empty text.
    std::string why;
    const std::string c = rtc::ModelC(model).write(inputs, why);
    if (c.empty()) return r.skip = "cannot write as C: " + why, r;
    const std::string stem = fs::path(name).stem().string();
    const fs::path src = dir / (stem + ".c"), log = dir / (stem + ".log");
    // The unnamed stream is destroyed at the end of this statement, so the source is flushed and
    // closed before the compiler opens it.
    std::ofstream(src) << c;
    // The library is compiled from source together with each model, so both get the same compiler
    // and flags.
    std::string rt_sources;
    for (const auto& e : fs::directory_iterator(opt.runtime / "src"))
        if (e.path().extension() == ".c") rt_sources += " " + quote(e.path());
    // -ffp-contract=off keeps the compiler from fusing a multiply and an add into one operation
    // with a single rounding, which would shift float results. -lm stands after the sources
    // because the linker resolves names from left to right. opt.cc is not quoted, so it may carry
    // flags of its own.
    const std::string base = opt.cc + " -O2 -std=c99 -ffp-contract=off -I" + quote(opt.runtime / "include") + " -I" +
                             quote(opt.runtime / "src") + " " + quote(src) + rt_sources + " -lm";
    // Indexed by the number of inferences; slot 0 is not used.
    std::int64_t counts[3] = {0, 0, 0};
    // Start-up, set-up and printing cost the same in both programs and cancel in the subtraction:
    // totals of 1,500,000 and 2,700,000 leave 1,200,000 for one inference.
    for (int runs : {1, 2}) {
        const fs::path exe = dir / (stem + "_x" + std::to_string(runs));
        if (run(base + " -DCORVANE_RT_RUNS=" + std::to_string(runs) + " -o " + quote(exe), log) != 0)
            return r.skip = "compile failed: " + slurp(log).substr(0, 300), r;
        // The outputs are checked on a plain run, so --no-callgrind checks them as well. The log
        // must be parsed here, before callgrind's run overwrites it.
        if (runs == 1) {
            if (run(quote(exe), log) != 0) return r.skip = "run failed: " + slurp(log).substr(0, 300), r;
            if (!expected.empty()) {
                r.checked = true;
                r.exact = same_outputs(model, parse_hex(slurp(log)), expected);
            }
        }
        // With nothing to subtract, the second program is not built.
        if (!opt.callgrind) break;
        const fs::path out = dir / (stem + "_x" + std::to_string(runs) + ".callgrind");
        if (run("valgrind --tool=callgrind --callgrind-out-file=" + quote(out) + " " + quote(exe), log) != 0)
            return r.skip = "callgrind failed: " + slurp(log).substr(0, 300), r;
        counts[runs] = callgrind_total(out);
        if (counts[runs] < 0) return r.skip = "no total in " + out.string(), r;
    }
    // Both totals are known to be non-negative here, as a missing one has already returned.
    if (opt.callgrind) r.ours = counts[2] - counts[1];
    return r;
}

// The firmware's main: the inputs as constants, a warm-up inference, one timed inference (SysTick,
// its 24-bit periods counted by the interrupt), the outputs in hex between markers, then
// "INSTRUCTIONS n"; with `layers`, each layer's forward is wrapped and timed ("LAYER i n name").
constexpr const char* kFirmwareMain = R"(#include <string.h>
#include "network.h"
#include "ai_network.h"

void semihosting_write0(const char* text);

#define SYST_CSR (*(volatile ai_u32*)0xE000E010u)
#define SYST_RVR (*(volatile ai_u32*)0xE000E014u)
#define SYST_CVR (*(volatile ai_u32*)0xE000E018u)
#define SCB_ICSR (*(volatile ai_u32*)0xE000ED04u)
#define RELOAD 0xFFFFFFu

static volatile ai_u32 periods = 0;
void SysTick_Handler(void);
void SysTick_Handler(void) { ++periods; }

/* A reading at zero or across a reload is taken again; a pending reload is a period not counted yet. */
static ai_u64 ticks(void) {
    for (;;) {
        ai_u32 v, v2, n, pending;
        __asm__ volatile("cpsid i" ::: "memory");
        v = SYST_CVR;
        n = periods;
        pending = SCB_ICSR & (1u << 26);
        v2 = SYST_CVR;
        __asm__ volatile("cpsie i" ::: "memory");
        if (v == 0u || v2 == 0u || v2 > v) continue;
        if (pending) ++n;
        return (ai_u64)n * ((ai_u64)RELOAD + 1u) + (RELOAD - v2);
    }
}

static void put_number(ai_u64 v) {
    char t[24];
    int i = 22;
    t[23] = 0;
    do {
        t[i--] = (char)('0' + v % 10);
        v /= 10;
    } while (v && i >= 0);
    semihosting_write0(t + i + 1);
}

static void hex(const ai_u8* p, ai_size n) {
    static const char d[] = "0123456789abcdef";
    char line[80];
    ai_size i, k = 0;
    for (i = 0; i < n; ++i) {
        line[k++] = d[p[i] >> 4];
        line[k++] = d[p[i] & 15];
        if (k == 64 || i + 1 == n) {
            line[k++] = '\n';
            line[k] = 0;
            semihosting_write0(line);
            k = 0;
        }
    }
}

static ai_u64 overhead = 0;
#ifdef BENCH_LAYERS
#define SLOTS 512
static ai_layer* layer_of[SLOTS];
static ai_layer_forward_func forward_of[SLOTS];
static ai_u64 layer_ticks[SLOTS];
static int n_layers = 0;
static void timed(ai_layer* l) {
    int i;
    ai_u64 t0;
    for (i = 0; i < n_layers && layer_of[i] != l; ++i) {
    }
    t0 = ticks();
    forward_of[i](l);
    layer_ticks[i] += ticks() - t0 - overhead;
}
#endif

static union {
    double d;
    long long ll;
    unsigned char bytes[AI_NETWORK_ACTIVATIONS_SIZE];
} activations;

int main(void) {
    ai_handle net = NULL;
    ai_handle pools[1];
    ai_size sizes[1];
    ai_u16 n_in = 0, n_out = 0, i;
    ai_buffer *in, *out;
    ai_u64 t0, t1;
    pools[0] = activations.bytes;
    sizes[0] = AI_NETWORK_ACTIVATIONS_SIZE;
    if (AI_NETWORK_ACTIVATIONS_COUNT != 1) return 9;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
    in = network_inputs(net, &n_in);
    if (n_in != BENCH_N_IN) return 4;
    for (i = 0; i < n_in; ++i) {
        if (in[i].byte_size != bench_in_size[i]) return 5;
        memcpy(in[i].data, bench_in[i], in[i].byte_size);
    }
    SYST_RVR = RELOAD;
    SYST_CVR = 0;
    SYST_CSR = 7u; /* core clock, interrupt, enabled */
    t0 = ticks();
    t1 = ticks();
    overhead = t1 - t0;
    if (network_run(net, NULL, NULL) != 1) return 6;
    for (i = 0; i < n_in; ++i) memcpy(in[i].data, bench_in[i], in[i].byte_size);
#ifdef BENCH_LAYERS
    {
        ai_layer* l;
        for (l = ((ai_network*)net)->layers; l && n_layers < SLOTS; l = l->next) {
            if (!l->forward) continue;
            layer_of[n_layers] = l;
            forward_of[n_layers++] = l->forward;
            l->forward = timed;
        }
    }
#endif
    t0 = ticks();
    if (network_run(net, NULL, NULL) != 1) return 7;
    t1 = ticks();
    out = network_outputs(net, &n_out);
    semihosting_write0("BEGIN-RESULTS\n");
    for (i = 0; i < n_out; ++i) hex((const ai_u8*)out[i].data, out[i].byte_size);
    semihosting_write0("END-RESULTS\nINSTRUCTIONS ");
    put_number((t1 - t0 - overhead) * 40u);
    semihosting_write0("\n");
#ifdef BENCH_LAYERS
    {
        int k;
        for (k = 0; k < n_layers; ++k) {
            semihosting_write0("LAYER ");
            put_number((ai_u64)k);
            semihosting_write0(" ");
            put_number(layer_ticks[k] * 40u);
            semihosting_write0(" ");
            semihosting_write0(layer_of[k]->name ? layer_of[k]->name : "?");
            semihosting_write0("\n");
        }
    }
#endif
    return 0;
}
)";

// Sizes of the sections of an ELF file ("arm-none-eabi-size -A"), by name.
std::map<std::string, std::int64_t> section_sizes(const fs::path& elf, const fs::path& log) {
    // Left empty when the tool fails; the caller then reads each section as 0.
    std::map<std::string, std::int64_t> sizes;
    if (run("arm-none-eabi-size -A " + quote(elf), log) != 0) return sizes;
    std::istringstream in(slurp(log));
    std::string name;
    std::int64_t size = 0, addr = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        // Keeps lines of the form "name size address" whose name starts with a dot. The column
        // header and the total line fail to parse as such and drop out: ".text 41236 0" is stored
        // as 41236.
        if (ls >> name >> size >> addr && !name.empty() && name[0] == '.') sizes[name] = size;
    }
    return sizes;
}

// Outcome of one firmware run. Sizes are in bytes, and -1 marks a figure that was not reached
// before a skip.
struct M4Result {
    std::string skip;       // why the model was not measured
    std::int64_t instructions = -1, flash = -1, ram = -1;
    bool exact = false, checked = false;
    // Name and instructions of each timed layer, in the network's layer order; empty without
    // --m4-layers.
    std::vector<std::pair<std::string, std::int64_t>> layers;
};

// Generates, builds and runs one model on the emulated board. Each stage reuses the same log file,
// so its text is read before the next stage starts.
M4Result bench_m4(const Options& opt, const std::string& name, const fs::path& dir,
                  const std::vector<std::map<std::string, std::string>>& manifest) {
    M4Result r;
    const fs::path file = opt.models / "tflite" / name;
    if (!fs::exists(file)) return r.skip = "no model file " + file.string(), r;
    const tflmin::Model model = tflmin::Model::load(file.string());
    for (int k : model.inputs)
        if (model.tensors.at(k).type != tflmin::INT8) return r.skip = "not an int8 model", r;
    const std::string seed = name.find("network_tester") != std::string::npos ? "given" : "1";
    std::vector<std::vector<int8_t>> inputs;
    std::vector<int8_t> expected;
    for (const auto& row : manifest) {
        if (row.at("model") != name || row.at("seed") != seed) continue;
        const auto bytes = rtdata::read_bytes(opt.models / "reference" / row.at("file"));
        if (row.at("direction") == "in") inputs.push_back(bytes);
        else expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // Stricter than the host path, which falls back to zeros: the firmware compares its input
    // count with BENCH_N_IN, and a figure is reported only together with an output check.
    if (inputs.size() != model.inputs.size() || expected.empty()) return r.skip = "no reference data", r;
    // Cleared first because --keep may hold an earlier run, whose leftover C files would be picked
    // up by the folder scan below and linked in.
    const fs::path work = dir / fs::path(name).stem();
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path out = work / "out", log = work / "log.txt";
    if (run(quote(CORVANE_BENCH_CORVANE) + " generate -m " + quote(file) + " --target pelmof4 -o " + quote(out) +
                " -w " + quote(work / "ws"),
            log) != 0)
        return r.skip = "generate failed: " + slurp(log).substr(0, 300), r;
    // Looked up before the build so that the skip reason names the missing archive instead of
    // showing a linker error.
    const fs::path archive = out / "corvane_rt" / "lib" / "cortex_m4" / "libcorvane_rt.a";
    if (!fs::exists(archive)) return r.skip = "generate shipped no Cortex-M4 archive", r;
    // The inputs, in a section of their own: their bytes are the test's, not the firmware's.
    std::ostringstream c;
    // This text goes in front of kFirmwareMain, which relies on BENCH_N_IN, bench_in and
    // bench_in_size being declared already.
    c << "#include \"ai_lite_types.h\"\n#define BENCH_N_IN " << inputs.size() << "\n";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        c << "static const ai_u8 bench_in_" << k << "[] __attribute__((section(\".bench_input\"))) = {";
        // The cast to uint8_t writes -1 as 255, and the one to int makes the stream print a number
        // instead of a character. A new line starts every 24 values, the first included.
        for (std::size_t i = 0; i < inputs[k].size(); ++i) c << (i % 24 ? "" : "\n") << int(std::uint8_t(inputs[k][i])) << ",";
        c << "};\n";
    }
    // Pointer and size tables with one entry per input, in the same order; the firmware checks
    // each size against the generated network's buffer before copying.
    c << "static const ai_u8* const bench_in[] = {";
    for (std::size_t k = 0; k < inputs.size(); ++k) c << "bench_in_" << k << ",";
    c << "};\nstatic const ai_size bench_in_size[] = {";
    for (const auto& v : inputs) c << v.size() << "u,";
    c << "};\n" << kFirmwareMain;
    std::ofstream(work / "main.c") << c.str();
    // The firmware recipe of the README: the output folder's C files, headers and archive.
    const fs::path qemu_dir = CORVANE_BENCH_QEMU_DIR;
    // The float ABI and FPU flags have to agree with those of the archive, or the link is refused.
    // One section per function and object, together with --gc-sections at the link, drops
    // unreferenced code, so it does not weigh on the flash figure.
    std::string cmd = "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 " + opt.m4_opt +
                      " -std=c99 -ffp-contract=off -ffunction-sections -fdata-sections -I" + quote(out) + " -I" +
                      quote(out / "corvane_rt" / "include");
    // The per-layer timer swaps the forward functions: the layer records must be writable.
    if (opt.m4_layers) cmd += " -DBENCH_LAYERS -DAI_LAYER_RECORDS_WRITABLE";
    // The scan is not recursive: C files directly in the output folder are compiled, while the
    // run-time library comes from the archive.
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".c") cmd += " " + quote(e.path());
    const fs::path elf = work / "firmware.elf";
    // The archive follows the objects that need it, and the system libraries follow the archive,
    // since static libraries are searched in that order. -nostartfiles leaves the start-up to the
    // board's own file.
    cmd += " " + quote(work / "main.c") + " " + quote(qemu_dir / "startup_mps2_an386.c") + " -T " +
           quote(qemu_dir / "mps2_an386.ld") + " -nostartfiles --specs=nosys.specs -Wl,--gc-sections " + quote(archive) +
           " -lm -lc -lgcc -o " + quote(elf);
    if (run(cmd, log) != 0) return r.skip = "firmware build failed: " + slurp(log).substr(0, 300), r;
    // Sizes come from the linked file, before the board runs.
    const auto sizes = section_sizes(elf, log);
    // A section the linker did not emit counts as 0 bytes.
    auto size_of = [&](const char* s) {
        const auto it = sizes.find(s);
        return it == sizes.end() ? std::int64_t(0) : it->second;
    };
    // .data counts on both sides: its initial values lie in flash and its variables in RAM. With
    // .text 40000, .ARM.exidx 8, .data 200 and .bss 9000, flash is 40208 and RAM 9200.
    r.flash = size_of(".text") + size_of(".ARM.exidx") + size_of(".data");
    r.ram = size_of(".data") + size_of(".bss");
    // The time limit of 900 seconds turns a hanging firmware into a skipped model. The log
    // collects both output streams, so the semihosting text lands there whichever one it uses.
    if (run("timeout 900 qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none "
            "-semihosting-config enable=on,target=native -icount shift=0 -kernel " + quote(elf),
            log) != 0)
        return r.skip = "qemu run failed: " + slurp(log).substr(0, 300), r;
    const std::string text = slurp(log);
    // The firmware prints this line after the closing results marker, so finding it also means
    // that the outputs were written out. 13 is the length of the searched text with its blank. The
    // figure is a multiple of 40, the instructions per timer tick.
    const auto at = text.find("INSTRUCTIONS ");
    if (at == std::string::npos) return r.skip = "no INSTRUCTIONS line from the board", r;
    r.instructions = std::stoll(text.substr(at + 13));
    r.checked = true;
    r.exact = same_outputs(model, parse_hex(text), expected);
    std::istringstream lines(text);
    std::string line;
    // "LAYER 3 1240 conv" gives the pair conv and 1240. The index is read to get past it, and the
    // name ends at its first blank.
    while (std::getline(lines, line))
        if (line.rfind("LAYER ", 0) == 0) {
            std::istringstream ls(line.substr(6));
            std::int64_t k = 0, n = 0;
            std::string layer;
            ls >> k >> n >> layer;
            r.layers.emplace_back(layer, n);
        }
    return r;
}

// Prints the table of the board runs and returns the program's exit status: 0, 1 when outputs
// differ, 2 when a tool is missing, 77 when there are no figures to compare with.
int run_m4(const Options& opt, const fs::path& ref_dir, const fs::path& dir) {
    const fs::path table = ref_dir / "INSTRUCTIONS_M4.tsv";
    if (!fs::exists(table)) {
        std::cerr << "corvane-bench: no Cortex-M4 figures at " << table.string() << "\n";
        return 77;
    }
    // The shell succeeds only if both commands are found.
    if (std::system("command -v arm-none-eabi-gcc >/dev/null 2>&1 && command -v qemu-system-arm >/dev/null 2>&1") != 0) {
        std::cerr << "corvane-bench: --m4 needs arm-none-eabi-gcc and qemu-system-arm (scripts/setup installs them)\n";
        return 2;
    }
    const auto manifest = rtdata::read_tsv(ref_dir / "MANIFEST.tsv");
    const bool os = opt.m4_opt == "-Os";
    // Models measured, those at or below 0.8 of the peer, and those with differing outputs. A
    // skipped model enters none of the three.
    int n = 0, good = 0, failed = 0;
    double worst = 0;
    std::printf("%-50s %12s %12s %7s %9s %9s %9s %s\n", os ? "model (-Os)" : "model (-O2)", "instructions",
                "peer", "ratio", "flash", "peer", "ram", "outputs");
    for (const auto& row : rtdata::read_tsv(table)) {
        const std::string name = row.at("model");
        bool wanted = opt.filters.empty();
        for (const auto& f : opt.filters) wanted = wanted || name.find(f) != std::string::npos;
        if (!wanted) continue;
        const M4Result r = bench_m4(opt, name, dir, manifest);
        if (!r.skip.empty()) {
            std::printf("%-50s skipped: %s\n", name.c_str(), r.skip.c_str());
            continue;
        }
        // Code built with -Os is set against the peer's -Os figures, otherwise against its -O2
        // figures.
        const std::int64_t peer = std::stoll(row.at(os ? "tflm_cmsisnn_Os" : "tflm_cmsisnn_O2"));
        const std::int64_t peer_flash = std::stoll(row.at(os ? "flash_cmsisnn_Os" : "flash_cmsisnn_O2"));
        // 1,200,000 instructions against 1,600,000 give 0.75, which counts as good; exactly 0.8
        // does too.
        const double ratio = double(r.instructions) / double(peer);
        ++n;
        good += ratio <= 0.8;
        worst = std::max(worst, ratio);
        failed += !r.exact;
        std::printf("%-50s %12lld %12lld %7.3f %9lld %9lld %9lld %s\n", name.c_str(), (long long)r.instructions,
                    (long long)peer, ratio, (long long)r.flash, (long long)peer_flash, (long long)r.ram,
                    r.exact ? "match" : "DIFFER");
        // Shares of the whole inference. With layers timed, the total also holds the cost of the
        // timer calls around each one, which the layer figures leave out, so the percentages need
        // not add up to 100. The max keeps the divisor from being 0.
        for (const auto& [layer, count] : r.layers)
            std::printf("    %-46s %12lld %6.1f%%\n", layer.c_str(), (long long)count,
                        100.0 * double(count) / double(std::max<std::int64_t>(r.instructions, 1)));
    }
    std::printf("m4 models=%d at_or_below_0.8=%d worst=%.3f\n", n, good, worst);
    // Only differing outputs make the run fail; a poor ratio is shown but does not change the
    // status.
    return failed ? 1 : 0;
}

}  // namespace

// Reads the options, checks that data and tools are present, then runs either the board or the
// host measurement. Exit status: 0 done, 1 an output differs, 2 bad usage or a missing tool, 77 no
// reference data.
int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option or filter. As the last argument, an option that needs a value ends the program
        // here, before any folder is created.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "corvane-bench: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--models") opt.models = value();
        else if (a == "--runtime") opt.runtime = value();
        else if (a == "--keep") opt.keep = value();
        else if (a == "--cc") opt.cc = value();
        else if (a == "--no-callgrind") opt.callgrind = false;
        else if (a == "--m4") opt.m4 = true;
        else if (a == "--m4-os") opt.m4_opt = "-Os";
        else if (a == "--m4-layers") opt.m4_layers = true;
        else if (a == "-h" || a == "--help") {
            std::cout << "usage: corvane-bench [--models DIR] [--runtime DIR] [--keep DIR] [--cc CC] [--no-callgrind] "
                         "[--m4 [--m4-os] [--m4-layers]] [MODEL...]\n";
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            // Anything else with a leading dash is refused, so a mistyped option cannot pass as a
            // filter that matches no model.
            std::cerr << "corvane-bench: unknown option " << a << "\n";
            return 2;
        } else opt.filters.push_back(a);
    }
    // Tested for --m4 as well, although that path reads its figures from another table.
    const fs::path ref_dir = opt.models / "reference";
    if (!fs::exists(ref_dir / "INSTRUCTIONS.tsv")) {
        // 77: the smoke test's "skipped" code (no shared data on this machine).
        std::cerr << "corvane-bench: no reference figures at " << (ref_dir / "INSTRUCTIONS.tsv").string() << "\n";
        return 77;
    }
    if (opt.m4) {
        // The process number keeps runs at the same time apart.
        const fs::path dir = opt.keep.empty() ? fs::temp_directory_path() / ("corvane_bench_m4_" + std::to_string(::getpid())) : opt.keep;
        fs::create_directories(dir);
        // The status is held back so that the temporary folder is removed before returning.
        const int status = run_m4(opt, ref_dir, dir);
        if (opt.keep.empty()) fs::remove_all(dir);
        return status;
    }
    // Checked once up front; otherwise each model would be built first and then skipped with the
    // same error.
    if (opt.callgrind && std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        std::cerr << "corvane-bench: valgrind is not installed (scripts/setup installs it); --no-callgrind runs without\n";
        return 2;
    }
    // Reference figure by model path; if a path is listed twice, the later row stays.
    std::map<std::string, std::int64_t> reference;
    for (const auto& row : rtdata::read_tsv(ref_dir / "INSTRUCTIONS.tsv"))
        reference[row.at("model")] = std::stoll(row.at("instructions_per_inference"));
    const auto manifest = rtdata::read_tsv(ref_dir / "MANIFEST.tsv");
    const fs::path dir = opt.keep.empty() ? fs::temp_directory_path() / ("corvane_bench_" + std::to_string(::getpid())) : opt.keep;
    fs::create_directories(dir);

    // below_half needs callgrind and a reference figure, so it stays 0 under --no-callgrind.
    int n = 0, below_half = 0, failed = 0;
    std::printf("%-50s %12s %12s %12s %7s %9s %s%s\n", "model", "MACs", "ours", "reference", "ratio", "instr/MAC",
                "outputs", "");
    for (const char* name : kModelList) {
        bool wanted = opt.filters.empty();
        for (const auto& f : opt.filters) wanted = wanted || std::string(name).find(f) != std::string::npos;
        if (!wanted) continue;
        const Result r = bench(opt, name, dir, manifest);
        if (!r.skip.empty()) {
            std::printf("%-50s skipped: %s\n", name, r.skip.c_str());
            continue;
        }
        // Three states: a model without reference outputs is "unchecked", which the next line does
        // not count as a failure.
        const char* outputs = !r.checked ? "unchecked" : r.exact ? "match" : "DIFFER";
        failed += r.checked && !r.exact;
        ++n;
        const auto ref = reference.find(name);
        // Three forms of the same row, with dashes for what is not known: no counts at all, counts
        // without a reference, or both. The columns match the header printed above.
        if (!opt.callgrind) {
            std::printf("%-50s %12lld %12s %12s %7s %9s %s", name, (long long)r.macs, "-", "-", "-", "-", outputs);
        } else if (ref == reference.end()) {
            // Instructions per multiply-accumulate; a model with no counted layer prints 0.00
            // instead of dividing by zero.
            std::printf("%-50s %12lld %12lld %12s %7s %9.2f %s", name, (long long)r.macs, (long long)r.ours, "-", "-",
                        r.macs ? double(r.ours) / double(r.macs) : 0.0, outputs);
        } else {
            // 450,000 against 1,000,000 gives 0.45 and is counted; exactly one half is counted as
            // well.
            const double ratio = double(r.ours) / double(ref->second);
            below_half += ratio <= 0.5;
            std::printf("%-50s %12lld %12lld %12lld %7.3f %9.2f %s", name, (long long)r.macs, (long long)r.ours,
                        (long long)ref->second, ratio, r.macs ? double(r.ours) / double(r.macs) : 0.0, outputs);
        }
        std::printf("\n");
    }
    std::printf("total models=%d below_half=%d\n", n, below_half);
    // A folder given with --keep is left as it is.
    if (opt.keep.empty()) fs::remove_all(dir);
    return failed ? 1 : 0;
}
