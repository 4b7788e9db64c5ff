// corvane-bench: instructions per inference of the shared models written as C over the run-time
// library, against the framework's reference kernels (INSTRUCTIONS.tsv). Each model becomes a C
// program (the test support writer), is compiled with the library's sources at -O2 on the host
// twice (one and two inferences) and run under callgrind; the difference is one inference.
// Run by hand; it is a measurement, not a test. int8 outputs must equal the reference data byte
// for byte, float outputs agree within a relative 1e-5 (the framework may add in another order).
//
//   corvane-bench [--models DIR] [--no-callgrind] [--keep DIR] [--cc CC] [--runtime DIR] [--m4 [--m4-os]]
//                 [MODEL...]
//
// --m4 also builds each program for Cortex-M4 (arm-none-eabi-gcc -O2, or -Os with --m4-os) and runs
// it on qemu's mps2-an386 with -icount shift=0, where the virtual clock advances 1 ns per
// instruction; SysTick at the 25 MHz core clock then ticks once per 40 instructions, so the
// difference of the two programs' ticks times 40 is one inference's instructions (within 80).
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

struct Options {
    fs::path models = CORVANE_BENCH_MODELS;
    fs::path runtime = CORVANE_BENCH_RUNTIME;
    fs::path keep;
    std::string cc = "cc";
    bool callgrind = true;
    bool m4 = false;
    std::string m4_opt = "-O2";
    std::vector<std::string> filters;
};

std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

int run(const std::string& cmd, const fs::path& log) { return std::system((cmd + " > " + quote(log) + " 2>&1").c_str()); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<int8_t> parse_hex(const std::string& text) {
    std::vector<int8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS");
    const auto e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    std::istringstream in(text.substr(b + 13, e - b - 13));
    std::string line;
    while (in >> line)
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(int8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

// int8 outputs byte for byte; float outputs within a relative 1e-5.
bool same_outputs(const tflmin::Model& m, const std::vector<int8_t>& got, const std::vector<int8_t>& expected) {
    if (got.size() != expected.size()) return false;
    size_t at = 0;
    for (int k : m.outputs) {
        const auto& t = m.tensors.at(k);
        std::size_t n = 1;
        for (auto d : t.shape) n *= std::size_t(d);
        if (t.type == tflmin::FLOAT32) {
            for (size_t i = 0; i < n; ++i, at += 4) {
                float g, e;
                std::memcpy(&g, got.data() + at, 4);
                std::memcpy(&e, expected.data() + at, 4);
                if (!(std::fabs(g - e) <= 1e-5f * std::max(1.0f, std::fabs(e)))) return false;
            }
        } else {
            for (size_t i = 0; i < n; ++i, ++at)
                if (got[at] != expected[at]) return false;
        }
    }
    return at == got.size();
}

// Multiply-accumulates of the convolutions and fully connected layers.
std::int64_t macs_of(const tflmin::Model& m) {
    std::int64_t total = 0;
    for (const auto& op : m.operators) {
        auto count = [&](int k) {
            std::int64_t n = 1;
            for (auto d : m.tensors.at(k).shape) n *= d;
            return n;
        };
        if (op.builtin == tflmin::CONV_2D) {
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (out_ch, fh, fw, in_ch per group)
            total += count(op.outputs[0]) * std::int64_t(w[1]) * w[2] * w[3];
        } else if (op.builtin == tflmin::DEPTHWISE_CONV_2D) {
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (1, fh, fw, out_ch)
            total += count(op.outputs[0]) * std::int64_t(w[1]) * w[2];
        } else if (op.builtin == tflmin::FULLY_CONNECTED) {
            const auto& w = m.tensors.at(op.inputs[1]).shape;  // (units, n_in)
            total += count(op.outputs[0]) * std::int64_t(w.back());
        }
    }
    return total;
}

// The "summary:" or "totals:" figure of a callgrind output file; -1 when absent.
std::int64_t callgrind_total(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::int64_t total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0) total = std::stoll(line.substr(8));
        else if (line.rfind("totals:", 0) == 0 && total < 0) total = std::stoll(line.substr(7));
    }
    return total;
}

struct Result {
    std::string skip;  // non-empty: why the model was not measured
    std::int64_t macs = 0, ours = -1;
    bool exact = false, checked = false;
    std::int64_t m4 = -1;   // Cortex-M4 instructions per inference
    std::string m4_note;    // why there is no M4 figure, or that its outputs differ
};

// Instructions per tick of SysTick under -icount shift=0 on mps2-an386 (1 GHz virtual, 25 MHz clock).
constexpr std::int64_t kInstructionsPerTick = 40;

std::int64_t ticks_of(const std::string& text) {
    const auto p = text.find("TICKS ");
    return p == std::string::npos ? -1 : std::stoll(text.substr(p + 6));
}

Result bench(const Options& opt, const std::string& name, const fs::path& dir,
             const std::vector<std::map<std::string, std::string>>& manifest) {
    Result r;
    const fs::path file = opt.models / "tflite" / name;
    if (!fs::exists(file)) return r.skip = "no model file " + file.string(), r;
    const tflmin::Model model = tflmin::Model::load(file.string());
    r.macs = macs_of(model);
    // Reference inputs (network_tester's own input, else seed 1) and the outputs for them.
    const std::string seed = name.find("network_tester") != std::string::npos ? "given" : "1";
    std::vector<std::vector<int8_t>> inputs;
    std::vector<int8_t> expected;
    for (const auto& row : manifest) {
        if (row.at("model") != name || row.at("seed") != seed) continue;
        const auto bytes = rtdata::read_bytes(opt.models / "reference" / row.at("file"));
        if (row.at("direction") == "in") inputs.push_back(bytes);
        else expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    if (inputs.empty())
        for (int k : model.inputs) {
            std::size_t n = 1;
            for (auto d : model.tensors.at(k).shape) n *= std::size_t(d);
            inputs.emplace_back(n * (model.tensors.at(k).type == tflmin::INT8 ? 1 : 4), int8_t(0));
        }
    std::string why;
    const std::string c = rtc::ModelC(model).write(inputs, why);
    if (c.empty()) return r.skip = "cannot write as C: " + why, r;
    const std::string stem = fs::path(name).stem().string();
    const fs::path src = dir / (stem + ".c"), log = dir / (stem + ".log");
    std::ofstream(src) << c;
    std::string rt_sources;
    for (const auto& e : fs::directory_iterator(opt.runtime / "src"))
        if (e.path().extension() == ".c") rt_sources += " " + quote(e.path());
    const std::string base = opt.cc + " -O2 -std=c99 -ffp-contract=off -I" + quote(opt.runtime / "include") + " -I" +
                             quote(opt.runtime / "src") + " " + quote(src) + rt_sources + " -lm";
    std::int64_t counts[3] = {0, 0, 0};
    for (int runs : {1, 2}) {
        const fs::path exe = dir / (stem + "_x" + std::to_string(runs));
        if (run(base + " -DCORVANE_RT_RUNS=" + std::to_string(runs) + " -o " + quote(exe), log) != 0)
            return r.skip = "compile failed: " + slurp(log).substr(0, 300), r;
        if (runs == 1) {
            if (run(quote(exe), log) != 0) return r.skip = "run failed: " + slurp(log).substr(0, 300), r;
            if (!expected.empty()) {
                r.checked = true;
                r.exact = same_outputs(model, parse_hex(slurp(log)), expected);
            }
        }
        if (!opt.callgrind) break;
        const fs::path out = dir / (stem + "_x" + std::to_string(runs) + ".callgrind");
        if (run("valgrind --tool=callgrind --callgrind-out-file=" + quote(out) + " " + quote(exe), log) != 0)
            return r.skip = "callgrind failed: " + slurp(log).substr(0, 300), r;
        counts[runs] = callgrind_total(out);
        if (counts[runs] < 0) return r.skip = "no total in " + out.string(), r;
    }
    if (opt.callgrind) r.ours = counts[2] - counts[1];
    if (opt.m4) {
        const fs::path qemu_dir = CORVANE_BENCH_QEMU_DIR;
        const std::string cross = "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 " +
                                  opt.m4_opt + " -std=c99 -ffp-contract=off -DCORVANE_RT_SEMIHOSTING -DCORVANE_BENCH_SYSTICK -I" +
                                  quote(opt.runtime / "include") + " -I" + quote(opt.runtime / "src") + " " + quote(src) +
                                  rt_sources + " " + quote(qemu_dir / "startup_mps2_an386.c") + " -T " +
                                  quote(qemu_dir / "mps2_an386.ld") + " -nostartfiles --specs=nosys.specs -lm -lc -lgcc";
        std::int64_t ticks[3] = {0, 0, 0};
        for (int runs : {1, 2}) {
            const fs::path elf = dir / (stem + "_m4_x" + std::to_string(runs) + ".elf");
            if (run(cross + " -DCORVANE_RT_RUNS=" + std::to_string(runs) + " -o " + quote(elf), log) != 0)
                return r.m4_note = "Cortex-M4 build failed: " + slurp(log).substr(0, 200), r;
            if (run("timeout 600 qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none "
                    "-semihosting-config enable=on,target=native -icount shift=0 -kernel " + quote(elf),
                    log) != 0)
                return r.m4_note = "qemu run failed: " + slurp(log).substr(0, 200), r;
            const std::string text = slurp(log);
            ticks[runs] = ticks_of(text);
            if (ticks[runs] < 0) return r.m4_note = "no TICKS line from qemu", r;
            if (runs == 1 && !expected.empty() && !same_outputs(model, parse_hex(text), expected))
                r.m4_note = "M4 outputs DIFFER";
        }
        // A 24-bit down-counter: a run over 2^24 ticks would wrap.
        if (ticks[2] <= ticks[1] || ticks[2] >= (1 << 24) - 1) return r.m4_note = "SysTick wrapped", r;
        r.m4 = (ticks[2] - ticks[1]) * kInstructionsPerTick;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
        else if (a == "-h" || a == "--help") {
            std::cout << "usage: corvane-bench [--models DIR] [--runtime DIR] [--keep DIR] [--cc CC] [--no-callgrind] "
                         "[--m4 [--m4-os]] [MODEL...]\n";
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "corvane-bench: unknown option " << a << "\n";
            return 2;
        } else opt.filters.push_back(a);
    }
    const fs::path ref_dir = opt.models / "reference";
    if (!fs::exists(ref_dir / "INSTRUCTIONS.tsv")) {
        // 77: the smoke test's "skipped" code (no shared data on this machine).
        std::cerr << "corvane-bench: no reference figures at " << (ref_dir / "INSTRUCTIONS.tsv").string() << "\n";
        return 77;
    }
    if (opt.callgrind && std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        std::cerr << "corvane-bench: valgrind is not installed (scripts/setup installs it); --no-callgrind runs without\n";
        return 2;
    }
    std::map<std::string, std::int64_t> reference;
    for (const auto& row : rtdata::read_tsv(ref_dir / "INSTRUCTIONS.tsv"))
        reference[row.at("model")] = std::stoll(row.at("instructions_per_inference"));
    const auto manifest = rtdata::read_tsv(ref_dir / "MANIFEST.tsv");
    const fs::path dir = opt.keep.empty() ? fs::temp_directory_path() / ("corvane_bench_" + std::to_string(::getpid())) : opt.keep;
    fs::create_directories(dir);

    int n = 0, below_half = 0, failed = 0;
    std::printf("%-50s %12s %12s %12s %7s %9s %s%s\n", "model", "MACs", "ours", "reference", "ratio", "instr/MAC",
                "outputs", opt.m4 ? (opt.m4_opt == "-Os" ? "  m4(-Os) m4/MAC" : "  m4(-O2) m4/MAC") : "");
    for (const char* name : kModelList) {
        bool wanted = opt.filters.empty();
        for (const auto& f : opt.filters) wanted = wanted || std::string(name).find(f) != std::string::npos;
        if (!wanted) continue;
        const Result r = bench(opt, name, dir, manifest);
        if (!r.skip.empty()) {
            std::printf("%-50s skipped: %s\n", name, r.skip.c_str());
            continue;
        }
        const char* outputs = !r.checked ? "unchecked" : r.exact ? "match" : "DIFFER";
        failed += r.checked && !r.exact;
        ++n;
        const auto ref = reference.find(name);
        if (!opt.callgrind) {
            std::printf("%-50s %12lld %12s %12s %7s %9s %s", name, (long long)r.macs, "-", "-", "-", "-", outputs);
        } else if (ref == reference.end()) {
            std::printf("%-50s %12lld %12lld %12s %7s %9.2f %s", name, (long long)r.macs, (long long)r.ours, "-", "-",
                        r.macs ? double(r.ours) / double(r.macs) : 0.0, outputs);
        } else {
            const double ratio = double(r.ours) / double(ref->second);
            below_half += ratio <= 0.5;
            std::printf("%-50s %12lld %12lld %12lld %7.3f %9.2f %s", name, (long long)r.macs, (long long)r.ours,
                        (long long)ref->second, ratio, r.macs ? double(r.ours) / double(r.macs) : 0.0, outputs);
        }
        if (opt.m4) {
            if (r.m4 >= 0) std::printf(" %10lld %6.2f", (long long)r.m4, r.macs ? double(r.m4) / double(r.macs) : 0.0);
            if (!r.m4_note.empty()) std::printf(" %s", r.m4_note.c_str());
            failed += r.m4_note == "M4 outputs DIFFER";
        }
        std::printf("\n");
    }
    std::printf("total models=%d below_half=%d\n", n, below_half);
    if (opt.keep.empty()) fs::remove_all(dir);
    return failed ? 1 : 0;
}
