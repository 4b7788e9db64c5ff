// The shared TFLite models taken the way a user takes them: `corvane analyze`, `generate` and
// `validate --mode host`, the generated C built strictly for the host and the Cortex-M4, the
// README's own host program built exactly as the README says and run on the reference inputs
// (plainly, under ASan and UBSan, and in a pool guarded layer by layer), generation repeated byte
// for byte, and the reports' memory figures against counts made here from the .tflite file and the
// generated graph.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/operator_models.hpp"
#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/object_build.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace unity_test_e2e_proof {

namespace fs = std::filesystem;
using corvane::testing_support::object_build_command;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;
using e2e_reports::live_lower_bound;
using e2e_reports::report_bytes;
using e2e_reports::slurp;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);
const fs::path kSource = fs::path(CORVANE_SOURCE_DIR);

using Shell = corvane::testing_support::RunResult;
using corvane::testing_support::sh;
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

using corvane::testing_support::from_hex;

// Every file below `root` (relative name -> bytes).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = slurp(e.path());
    return files;
}

// A fenced block of README.md: the first one of `lang` after the line holding `after`.
std::string readme_block(const std::string& lang, const std::string& after) {
    const std::string readme = slurp(kSource / "README.md");
    std::size_t at = readme.find(after);
    if (at == std::string::npos) return {};
    at = readme.find("```" + lang + "\n", at);
    if (at == std::string::npos) return {};
    at += 4 + lang.size();
    return readme.substr(at, readme.find("```", at) - at);
}

// The README's host build command (backslash continuations joined), and its program.
std::string readme_build_command() {
    const std::string block = readme_block("sh", "Build it with the generated files");
    std::string joined;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        break;
    }
    return joined;
}

// A one-call build command (compiler, flags, C sources, archives and -l libraries, -o program)
// taken apart, so that each source can be compiled on its own.
struct SplitBuild {
    std::string compiler, flags;
    std::vector<std::string> sources;
    std::string link, program;
};

SplitBuild split_build(const std::string& command) {
    SplitBuild b;
    std::istringstream words(command);
    words >> b.compiler;
    const auto ends_with = [](const std::string& w, const std::string& end) {
        return w.size() >= end.size() && w.compare(w.size() - end.size(), end.size(), end) == 0;
    };
    for (std::string word; words >> word;) {
        if (word == "-o") {
            words >> b.program;
        } else if (ends_with(word, ".c")) {
            b.sources.push_back(word);
        } else if (ends_with(word, ".a") || word.rfind("-l", 0) == 0) {
            b.link += (b.link.empty() ? "" : " ") + word;
        } else {
            b.flags += (b.flags.empty() ? "" : " ") + word;
        }
    }
    return b;
}

// Shell text compiling each of `sources` (' ' before each name, relative to the folder the command
// runs in) with `compile` into `objects`, one compile a source through the compiler cache when it
// is installed (its depend mode: the headers from the compile's own -MD list), so that the other
// suite's compile of the same sources is a hit; the first failure ends it with its status. The
// output is every compile's words, as one call with all the sources would give them.
std::string cached_compiles(const std::string& compile, const std::string& sources, const std::string& objects) {
    return "(launcher=$(command -v ccache || true); mkdir -p '" + objects + "' && for s in" + sources +
           "; do CCACHE_DEPEND=1 $launcher " + compile + " -MD -c \"$s\" -o '" + objects +
           "'/\"${s%.c}.o\" || exit $?; done)";
}

std::map<std::string, std::string> index_row(const std::string& file) {
    return e2e_reports::index_row(kModels / "INDEX.md", file);
}

// The constant bytes the network must store, counted from the flatbuffer itself: every constant
// operand of an operator, each padded to `align`, except the operands that only describe shapes
// (a RESHAPE's new shape, a MEAN's axes), which become layer parameters.
long long constant_bytes(const fs::path& model, long long align) {
    const auto m = tflmin::Model::load(model.string());
    std::set<int> seen;
    long long total = 0;
    for (const auto& op : m.operators)
        for (std::size_t k = 0; k < op.inputs.size(); ++k) {
            const int t = op.inputs[k];
            if (t < 0 || seen.count(t) || m.data(t).empty()) continue;
            if (k == 1 && (op.builtin == tflmin::RESHAPE || op.builtin == tflmin::MEAN)) continue;
            seen.insert(t);
            total += (static_cast<long long>(m.data(t).size()) + align - 1) / align * align;
        }
    return total;
}

long long config_macro(const fs::path& header, const std::string& name) {
    std::smatch m;
    const std::string text = slurp(header);
    if (!std::regex_search(text, m, std::regex("#define " + name + " \\(([0-9]+)\\)"))) return -1;
    return std::stoll(m[1]);
}

const std::vector<std::string>& kProofModels = operator_models::kReferenceModels;

class Proof : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        model_ = kModels / "tflite" / GetParam();
        if (!fs::exists(model_)) GTEST_SKIP() << "shared model absent: " << model_;
    }
    corvane::testing_support::RunResult corvane(const std::vector<std::string>& args, const fs::path& cwd,
                                                const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-m", model_.string(), "--target", "pelmoh7"});
        return run_program(CORVANE_PROGRAM, all, cwd.string(), env);
    }
    fs::path model_;
    TempDir work_;
};

// analyze and validate: exit 0, their reports, and the report's figures. "weights (ro)" is the
// constant bytes counted from the flatbuffer; "activations (rw)" at most the live bytes of the
// generated schedule with disjoint buffers. INDEX.md's lower bound (TFLite's own graph) is printed
// beside it.
TEST_P(Proof, AnalyzeAndValidateReportTheModelsFigures) {
    const auto an = corvane({"analyze"}, work_.path());
    ASSERT_EQ(an.status, 0) << an.out << an.err;
    const fs::path out = work_.path() / "corvane_output";
    const std::string report = slurp(out / "network_analyze_report.txt");
    ASSERT_FALSE(report.empty()) << "no analyze report\n" << an.out;
    const auto info = nlohmann::json::parse(slurp(out / "network_c_info.json"));

    long long data_alignment = 4;
    for (const auto& p : info.at("memory_pools"))
        if (p.at("kind") == "weights") data_alignment = p.at("data_alignment");
    const long long weights = report_bytes(report, "weights \\(ro\\)");
    const long long activations = report_bytes(report, "activations \\(rw\\)");
    EXPECT_EQ(weights, constant_bytes(model_, data_alignment));
    EXPECT_EQ(weights, config_macro(out / "network_config.h", "AI_NETWORK_WEIGHTS_SIZE"));
    // The planner may let a layer's output overlap the part of its input the kernel has read
    // already: the figure is at most the bound of disjoint live buffers, and never below the
    // largest buffer.
    const long long bound = live_lower_bound(info);
    long long largest = 0;
    for (const auto& b : info.at("buffers"))
        if (b.at("mem_pool") != "weights") largest = std::max(largest, b.at("size_bytes").get<long long>());
    EXPECT_LE(activations, bound);
    EXPECT_GE(activations, largest);
    EXPECT_EQ(activations, config_macro(out / "network_config.h", "AI_NETWORK_ACTIVATIONS_SIZE"));
    // The report's macc is the generated graph's, every node's count summed.
    long long macc = 0;
    for (const auto& node : info.at("graphs").at(0).at("nodes")) macc += node.value("macc", 0LL);
    EXPECT_EQ(report_bytes(report, "macc"), macc);
    const auto row = index_row("tflite/" + GetParam());
    if (!row.empty() && !row.at("MACs").empty()) {
        EXPECT_GE(macc, std::stoll(row.at("MACs")));
    }
    std::cout << "memory " << fs::path(GetParam()).stem().string() << ": activations (rw) " << activations
              << " graph lower bound " << bound << " INDEX lower bound "
              << (row.empty() ? "?" : row.at("live-activation lower bound (bytes)")) << ", weights (ro) " << weights
              << " constant bytes " << (row.empty() ? "?" : row.at("constant bytes")) << "\n";

    TempDir vwork;
    const auto val = corvane({"validate", "--mode", "host", "-b", "2"}, vwork.path());
    ASSERT_EQ(val.status, 0) << val.out << val.err;
    EXPECT_NE(val.out.find("\nValidation passed: "), std::string::npos) << val.out;
    EXPECT_TRUE(fs::exists(vwork.path() / "corvane_output" / "network_validate_report.txt"));

    // The int8 models also on the emulated Cortex-M4 board (a device of that core).
    const auto m = tflmin::Model::load(model_.string());
    if (m.tensors.at(m.inputs.at(0)).type != tflmin::INT8 || sh("command -v qemu-system-arm").status != 0) return;
    TempDir twork;
    const auto target = run_program(CORVANE_PROGRAM,
                                    {"validate", "--mode", "target", "-b", "1", "-m", model_.string(), "--target", "pelmof4"},
                                    twork.path().string());
    ASSERT_EQ(target.status, 0) << target.out << target.err;
    EXPECT_NE(target.out.find("\nValidation passed: x-cross max_lsb="), std::string::npos) << target.out;
}

// generate (both interfaces): the files build strictly for the host and the Cortex-M4, the linked
// firmware holds no allocator, generating again gives the same bytes, and the README's program,
// built exactly as the README says, gives the reference outputs on every seed, also when it runs
// under ASan and UBSan with an instrumented library.
TEST_P(Proof, GeneratedFilesBuildAndRunAsTheReadmeSays) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path w = work_.path();
    const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

    // Twice, from two working folders: the same bytes, but for the folder names that the report
    // and the deployment info record (the output and work folders, absolute).
    fs::create_directories(w / "elsewhere");
    auto gen = corvane({"generate", "-o", "out"}, w / "elsewhere", epoch);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    gen = corvane({"generate", "-o", "out"}, w, epoch);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    auto first = tree(w / "elsewhere" / "out");
    const auto second = tree(w / "out");
    ASSERT_GT(first.size(), 10u);
    for (const char* recorded : {"network_c_info.json", "network_generate_report.txt"}) {
        ASSERT_TRUE(first.count(recorded)) << recorded;
        std::string& text = first[recorded];
        const std::string from = (w / "elsewhere").string(), to = w.string();
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    // The report's table columns are as wide as the longest path: compared with spaces and rules
    // squeezed.
    const auto squeezed = [](std::string text) {
        text = std::regex_replace(text, std::regex("-{3,}"), "---");
        text = std::regex_replace(text, std::regex(" +"), " ");
        return std::regex_replace(text, std::regex(" \n"), "\n");
    };
    first["network_generate_report.txt"] = squeezed(first["network_generate_report.txt"]);
    for (const auto& [name, bytes] : first) {
        const auto it = second.find(name);
        if (it == second.end()) {
            ADD_FAILURE() << name << " not written the second time";
        } else if (name == "network_generate_report.txt") {
            EXPECT_EQ(squeezed(it->second), bytes) << name << " differs between two runs";
        } else {
            EXPECT_TRUE(it->second == bytes) << name << " differs between two runs";
        }
    }
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.at("network_generate_report.txt").find("2023-11-14 22:13:20"), std::string::npos)
        << "the report's date is not SOURCE_DATE_EPOCH";
    fs::remove_all(w / "elsewhere");
    gen = corvane({"generate", "-o", "legacy", "--c-api", "legacy"}, w);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;

    // Strict C99 for the Cortex-M4, each generated source of both interfaces.
    const bool arm = sh("command -v arm-none-eabi-gcc").status == 0;
    for (const char* dir : {"out", "legacy"}) {
        if (!arm) break;
        std::string sources;
        for (const auto& e : fs::directory_iterator(w / dir))
            if (e.path().extension() == ".c") sources += " " + q(e.path().filename());
        const Shell cm4 = sh(cached_compiles("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -mcpu=cortex-m4 -mthumb -O2 "
                                             "-Icorvane_rt/include -I.",
                                             sources, "strict_objects"),
                             w / dir);
        EXPECT_EQ(cm4.status, 0) << dir << ":\n" << cm4.out;
        EXPECT_EQ(cm4.out, "") << dir;
    }
    // A firmware image for the emulated board: the network, the library for the core and a main
    // that runs it once. The allocator must not be in the link.
    const std::string cm4_lib = CORVANE_RT_CM4_LIBRARY;
    if (arm && !cm4_lib.empty() && fs::exists(cm4_lib)) {
        std::ofstream(w / "fw_main.c") << "#include \"network.h\"\n"
                                          "static union { double d; unsigned char b[AI_NETWORK_ACTIVATIONS_SIZE]; } act;\n"
                                          "int main(void) {\n"
                                          "    ai_handle net = 0, pools[1];\n"
                                          "    ai_size sizes[1];\n"
                                          "    pools[0] = act.b;\n"
                                          "    sizes[0] = AI_NETWORK_ACTIVATIONS_SIZE;\n"
                                          "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
                                          "    if (!network_init(net, pools, sizes, 1, 0, 0)) return 3;\n"
                                          "    return network_run(net, 0, 0) == 1 ? 0 : 4;\n"
                                          "}\n";
        const fs::path qemu = kSource / "tools" / "runtime_qemu";
        const Shell link = sh(object_build_command({"arm-none-eabi-gcc",
                                                    "-std=c99 -Wall -Wextra -Werror -O2 -mthumb -mcpu=cortex-m4 "
                                                    "-mfloat-abi=hard -mfpu=fpv4-sp-d16 -ffp-contract=off "
                                                    "-Iout/corvane_rt/include -Iout",
                                                    {"fw_main.c", "out/network.c", "out/network_lite.c",
                                                     "out/network_data.c", "out/network_data_params.c",
                                                     (qemu / "startup_mps2_an386.c").string()},
                                                    "-T " + q(qemu / "mps2_an386.ld") +
                                                        " -nostartfiles --specs=nosys.specs " + q(cm4_lib) +
                                                        " -lm -lc -lgcc",
                                                    "fw_objects", "fw.elf", true}),
                              w);
        ASSERT_EQ(link.status, 0) << link.out;
        const Shell nm = sh("arm-none-eabi-nm fw.elf", w);
        ASSERT_EQ(nm.status, 0) << nm.out;
        EXPECT_NE(nm.out.find(" T network_run\n"), std::string::npos) << "the link lost the network";
        for (const char* f : {"malloc", "free", "calloc", "realloc", "_malloc_r", "_free_r", "_calloc_r", "_realloc_r"})
            EXPECT_EQ(nm.out.find(std::string(" ") + f + "\n"), std::string::npos) << f << " is linked into the firmware";
    }

    // The README's program and command, run where `out` is the generated folder.
    const std::string program = readme_block("c", "This `main.c` reads each input");
    const std::string command = readme_build_command();
    ASSERT_NE(program.find("network_run"), std::string::npos) << "README has no host program";
    ASSERT_EQ(command.rfind("cc -std=c99 ", 0), 0u) << command;
    std::ofstream(w / "main.c") << program;
    const Shell plain = sh(command, w);
    ASSERT_EQ(plain.status, 0) << command << "\n" << plain.out;
    EXPECT_EQ(plain.out, "") << "warnings in the README's build";
    // The host link asks libc for no allocator either (stdio's own use stays inside libc).
    const Shell undefined = sh("nm -u app", w);
    ASSERT_EQ(undefined.status, 0) << undefined.out;
    for (const char* f : {"malloc", "free", "calloc", "realloc"})
        EXPECT_EQ(std::regex_search(undefined.out, std::regex(std::string(" U ") + f + "(@|\\n)")), false)
            << f << " is called by the generated code or the library";
    // The same build with the sanitizers, the library instrumented too: the README's compiler,
    // flags, sources and libraries, one object a source through the compiler cache (the other
    // suite builds the same sources). With -g the cache would key on the folder, which holds this
    // process's id: only the objects' record of it differs, which no check reads.
    const std::string archive = "out/corvane_rt/lib/libcorvane_rt.a";
    SplitBuild checked = split_build(command);
    ASSERT_EQ(checked.program, "app") << command;
    ASSERT_NE(checked.link.find(archive), std::string::npos) << command;
    checked.link.replace(checked.link.find(archive), archive.size(), q(CORVANE_RT_SANITIZED_LIBRARY));
    checked.flags = "-fsanitize=address,undefined -fno-sanitize-recover=all -g " + checked.flags;
    const std::string checked_build = object_build_command(
        {checked.compiler, checked.flags, checked.sources, checked.link, "checked_objects", "app_checked"});
    const Shell built = sh("CCACHE_NOHASHDIR=1 && export CCACHE_NOHASHDIR && " + checked_build, w);
    ASSERT_EQ(built.status, 0) << checked_build << "\n" << built.out;
    // The legacy interface's files the same way, as the README says: without network_lite.c.
    SplitBuild legacy = checked;
    legacy.sources.clear();
    for (const std::string& source : checked.sources)
        if (source != "out/network_lite.c") legacy.sources.push_back(std::regex_replace(source, std::regex("^out/"), "legacy/"));
    legacy.flags = std::regex_replace(legacy.flags, std::regex("(-I|\\s)out/"), "$1legacy/");
    legacy.flags = std::regex_replace(legacy.flags, std::regex("-Iout( |$)"), "-Ilegacy$1");
    // No word still names the generated folder (the build folder's own path may hold "out/").
    std::string legacy_words = legacy.flags + " " + legacy.link;
    for (const std::string& source : legacy.sources) legacy_words += " " + source;
    ASSERT_FALSE(std::regex_search(legacy_words, std::regex("(^|\\s|-I|')out(/|\\s|'|$)"))) << legacy_words;
    const std::string legacy_build = object_build_command(
        {legacy.compiler, legacy.flags, legacy.sources, legacy.link, "checked_legacy_objects", "app_checked_legacy"});
    const Shell built_legacy = sh("CCACHE_NOHASHDIR=1 && export CCACHE_NOHASHDIR && " + legacy_build, w);
    ASSERT_EQ(built_legacy.status, 0) << legacy_build << "\n" << built_legacy.out;
    // Both the program and the library it links are instrumented.
    const Shell symbols = sh("nm app_checked; nm " + q(CORVANE_RT_SANITIZED_LIBRARY), w);
    EXPECT_NE(symbols.out.find("__asan_report_load"), std::string::npos);
    EXPECT_NE(symbols.out.find("__ubsan_handle_"), std::string::npos);

    // The generated sources again with the survey's guarded host program and the library's sources
    // with the per-layer call: before each layer every pool and weight byte that is none of the
    // layer's own tensors' is poisoned, and after it the tensors still to be read must hold their
    // bytes, so a kernel touching another tensor's bytes stops the run even where they are dead.
    std::vector<std::string> guarded_sources = {(kSource / "tools" / "survey" / "guarded_pool_main.c").string()};
    for (const char* f : {"network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
        guarded_sources.push_back("out/" + std::string(f));
    for (const auto& e : fs::directory_iterator(kSource / "runtime" / "src"))
        if (e.path().extension() == ".c") guarded_sources.push_back(e.path().string());
    std::sort(guarded_sources.begin() + 5, guarded_sources.end());
    const std::string guarded_build = object_build_command(
        {"cc",
         "-fsanitize=address,undefined -fno-sanitize-recover=all -g -std=c99 -Wall -Wextra -Werror -ffp-contract=off -O1 "
         "-DCORVANE_RT_OBSERVER -I" + q(kSource / "runtime" / "include") + " -Iout",
         guarded_sources, "-lm", "guarded_objects", "app_guarded"});
    const Shell built_guarded = sh("CCACHE_NOHASHDIR=1 && export CCACHE_NOHASHDIR && " + guarded_build, w);
    ASSERT_EQ(built_guarded.status, 0) << guarded_build << "\n" << built_guarded.out;

    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    int compared = 0;
    for (const char* seed : {"1", "2", "3"}) {
        std::string args;
        std::vector<std::map<std::string, std::string>> outs;
        for (const auto& row : manifest) {
            if (row.at("model") != GetParam() || row.at("seed") != seed) continue;
            if (row.at("direction") == "in") args += " " + q(reference / row.at("file"));
            else outs.push_back(row);
        }
        ASSERT_FALSE(outs.empty()) << "no reference outputs for seed " << seed;
        for (const char* app : {"./app", "./app_checked", "./app_checked_legacy", "./app_guarded"}) {
            SCOPED_TRACE(std::string(app) + " seed " + seed);
            // The guarded program's record of the plan and of each layer goes to its own file.
            const bool guarded = std::string(app) == "./app_guarded";
            const Shell ran = sh(guarded ? "(" + std::string(app) + args + " 2>guarded.log)" : std::string(app) + args, w);
            ASSERT_EQ(ran.status, 0) << ran.out << (guarded ? slurp(w / "guarded.log") : "");
            std::istringstream lines(ran.out);
            for (const auto& row : outs) {
                std::string line;
                std::getline(lines, line);
                const auto got = from_hex(line);
                const auto ref = rtdata::read_bytes(reference / row.at("file"));
                const std::vector<std::uint8_t> want(ref.begin(), ref.end());
                ASSERT_EQ(got.size(), want.size()) << ran.out;
                corvane::testing_support::expect_reference_output(got, want, row.at("dtype"));
                ++compared;
            }
        }
    }
    EXPECT_GE(compared, 12);
}

INSTANTIATE_TEST_SUITE_P(SharedModels, Proof, ::testing::ValuesIn(kProofModels),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return fs::path(p.param).stem().string();
                         });

// Every C source of the run-time library compiled by `compiler` (with its flags) into objects in
// `objects`: the status is a failure when any compile fails, the output every compiler's words,
// as one call with all the sources would give. One compile a source, by paths relative to the
// library's folder and through the compiler cache when there is one (a many-source compile is
// never cached), so that the other build folder's suite compiles nothing again; the cache gives
// back a hit's warnings. The cache's depend mode takes the headers from the compile's own -MD
// list (written beside the object): a miss costs no preprocessing apart.
Shell compile_runtime_sources(const std::string& compiler, const fs::path& objects) {
    return sh("cd " + q(kSource / "runtime") + " && launcher=$(command -v ccache || true) && status=0 && for s in src/*.c; "
              "do CCACHE_DEPEND=1 $launcher " + compiler + " -MD -Iinclude -c \"$s\" -o " + q(objects) +
              "/\"$(basename \"$s\" .c).o\" || status=1; done; exit $status");
}

// The run-time library users link, strict C99 with no warning: for the Cortex-M4 with the default
// float ABI too, and for the Linux cores with each tool chain's own default CPU and float ABI and
// with the core's flags. One case a tool chain: compiled cold, each is some forty seconds of one
// core, and the suite's longest entry when they ran one after another.
struct RuntimeToolChain {
    const char* name;
    const char* gcc;
    const char* flags;
};
const RuntimeToolChain kRuntimeToolChains[] = {
    {"cortex_m4", "arm-none-eabi-gcc", "-mcpu=cortex-m4 -mthumb"},
    {"armhf_default", "arm-linux-gnueabihf-gcc", ""},
    {"cortex_a7", "arm-linux-gnueabihf-gcc", "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard"},
    {"aarch64_default", "aarch64-linux-gnu-gcc", ""},
    {"cortex_a35", "aarch64-linux-gnu-gcc", "-mcpu=cortex-a35"},
};

// A failure names the tool chain and flags, not the row's bytes.
void PrintTo(const RuntimeToolChain& row, std::ostream* os) { *os << row.gcc << " " << row.flags; }

class ProofLibrary : public ::testing::TestWithParam<RuntimeToolChain> {};

TEST_P(ProofLibrary, RuntimeSourcesCompileStrictly) {
    const RuntimeToolChain& row = GetParam();
    if (sh(std::string("command -v ") + row.gcc).status != 0) GTEST_SKIP() << "no " << row.gcc;
    TempDir work;
    const Shell built =
        compile_runtime_sources(std::string(row.gcc) + " -std=c99 -Wall -Wextra -Werror -O2 " + row.flags, work.path());
    EXPECT_EQ(built.status, 0) << built.out;
    EXPECT_EQ(built.out, "");
}

INSTANTIATE_TEST_SUITE_P(ToolChains, ProofLibrary, ::testing::ValuesIn(kRuntimeToolChains),
                         [](const ::testing::TestParamInfo<RuntimeToolChain>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A copy of `model` with one 32-bit field changed; `where` finds the field in the flatbuffer.
fs::path patched(const fs::path& model, const fs::path& to, std::size_t (*where)(const tflmin::Table& root),
                 std::uint32_t value) {
    std::string bytes = slurp(model);
    const tflmin::Buf buf(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const tflmin::Table root{&buf, buf.at<std::uint32_t>(0)};
    const std::size_t at = where(root);
    if (at == 0 || at + 4 > bytes.size()) return {};
    std::memcpy(bytes.data() + at, &value, 4);
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
}

// The length word of the largest constant buffer.
std::size_t largest_buffer_length(const tflmin::Table& root) {
    std::size_t best = 0;
    std::uint32_t best_len = 0;
    for (const auto& b : root.tables(4)) {
        const std::size_t data = b.deref(0);
        if (data && b.buf->at<std::uint32_t>(data) > best_len) {
            best = data;
            best_len = b.buf->at<std::uint32_t>(data);
        }
    }
    return best;
}

// The buffer index of the first tensor that names one.
std::size_t first_buffer_index(const tflmin::Table& root) {
    for (const auto& t : root.tables(2).at(0).tables(0))
        if (t.scalar<std::uint32_t>(2, 0) != 0) return t.field(2);
    return 0;
}

// A target whose core has no build of the library in the installation (the in-sensor core's tool
// chain is not installed here) still gets its C files and the host archive, and the log says that
// a firmware for it needs the core's library; a core whose library ships is not warned about.
TEST(ProofFirmware, ACoreWithoutAShippedLibraryIsNamedInTheLog) {
    const fs::path model = kModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "shared models absent";
    const std::string warning = "no run-time library for the target's core in this installation (";
    struct Case {
        const char* target;
        bool warned;
    };
    for (const Case c : {Case{"yorth1", true}, Case{"pelmof4", std::string(CORVANE_RT_CM4_LIBRARY).empty()}}) {
        SCOPED_TRACE(c.target);
        TempDir work;
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", c.target, "-o", "out"},
                                     work.path().string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_EQ(gen.out.find(warning) != std::string::npos, c.warned) << gen.out;
        EXPECT_TRUE(fs::exists(work.path() / "out" / "network.c"));
        EXPECT_TRUE(fs::exists(work.path() / "out" / "corvane_rt" / "lib" / "libcorvane_rt.a"));
    }
}

// The generated code of every installed microcontroller target, the in-sensor core's included,
// gives the reference engine's outputs (TFLite Micro's bytes) on the host, linked with the run-time
// the target ships: the in-sensor core's dense weights grouped two rows at a time once met kernels
// reading six.
TEST(ProofFirmware, EveryMicrocontrollerTargetsCodeGivesTheReferenceOnTheHost) {
    const fs::path dir = kModels / "tflite";
    if (!fs::exists(dir / "tflite-micro" / "hello_world_int8.tflite")) GTEST_SKIP() << "shared models absent";
    for (const char* model : {"tflite-micro/hello_world_int8.tflite", "tinymaix/mnist_valid_q.tflite"})
        for (const char* target : {"yorth1", "brisca4", "pelmof4", "pelmoh7", "pelmol5", "pelmou5"}) {
            SCOPED_TRACE(std::string(model) + " on " + target);
            TempDir work;
            const auto run = run_program(CORVANE_PROGRAM,
                                         {"validate", "-m", (dir / model).string(), "--target", target, "--mode", "host"},
                                         work.path().string());
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Validation passed: x-cross max_lsb=0 "), std::string::npos) << run.out;
        }
}

// For a Cortex-M device, generate ships the library built for that core beside the host one: a
// firmware image built from the output folder alone (its sources, headers and that archive)
// links and gives TFLite Micro's bytes on the emulated board. No other core's archive comes along.
TEST(ProofFirmware, TheShippedCoreLibraryBuildsAFirmwareThatGivesTheReferenceBytes) {
    const fs::path reference = kModels / "reference";
    const fs::path model = kModels / "tflite" / "tinymaix" / "mnist_valid_q.tflite";
    if (!fs::exists(model) || !fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "shared models absent";
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0)
        GTEST_SKIP() << "no Cortex-M tool chain or emulator";
    if (std::string(CORVANE_RT_CM4_LIBRARY).empty()) GTEST_SKIP() << "the Cortex-M4 library is not built";
    TempDir work;
    const fs::path w = work.path();
    auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmof4", "-o", "out"}, w.string());
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const fs::path shipped = w / "out" / "corvane_rt" / "lib" / "cortex_m4" / "libcorvane_rt.a";
    ASSERT_TRUE(fs::exists(shipped)) << "no Cortex-M4 library in the output folder";
    std::set<std::string> libs;
    for (const auto& e : fs::recursive_directory_iterator(w / "out" / "corvane_rt" / "lib"))
        if (e.is_regular_file()) libs.insert(fs::relative(e.path(), w / "out").string());
    EXPECT_EQ(libs, (std::set<std::string>{"corvane_rt/lib/cortex_m4/libcorvane_rt.a", "corvane_rt/lib/libcorvane_rt.a"}));

    std::vector<std::map<std::string, std::string>> rows;
    for (const auto& row : rtdata::read_tsv(reference / "MANIFEST.tsv"))
        if (row.at("model") == "tinymaix/mnist_valid_q.tflite" && row.at("seed") == "1") rows.push_back(row);
    ASSERT_EQ(rows.size(), 2u);
    const auto& in_row = rows[0].at("direction") == "in" ? rows[0] : rows[1];
    const auto& out_row = rows[0].at("direction") == "in" ? rows[1] : rows[0];
    const auto input = rtdata::read_bytes(reference / in_row.at("file"));
    const auto want = rtdata::read_bytes(reference / out_row.at("file"));
    std::ostringstream main_c;
    main_c << "#include <string.h>\n#include \"network.h\"\n"
              "void semihosting_write0(const char* text);\n"
              "static union { double d; unsigned char b[AI_NETWORK_ACTIVATIONS_SIZE]; } act;\n"
              "static const signed char input[" << input.size() << "] = {";
    for (std::size_t i = 0; i < input.size(); ++i) main_c << (i ? "," : "") << int(input[i]);
    main_c << "};\n"
              "int main(void) {\n"
              "    static const char hex[] = \"0123456789abcdef\";\n"
              "    static char line[2 * 4096 + 2];\n"
              "    ai_handle net = 0, pools[1];\n"
              "    ai_size sizes[1];\n"
              "    ai_u16 n = 0;\n"
              "    ai_buffer* io;\n"
              "    ai_size k;\n"
              "    pools[0] = act.b;\n"
              "    sizes[0] = AI_NETWORK_ACTIVATIONS_SIZE;\n"
              "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
              "    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;\n"
              "    io = network_inputs(net, &n);\n"
              "    if (n != 1 || io[0].byte_size != sizeof input) return 4;\n"
              "    memcpy(io[0].data, input, sizeof input);\n"
              "    if (network_run(net, NULL, NULL) != 1) return 5;\n"
              "    io = network_outputs(net, &n);\n"
              "    if (n != 1 || io[0].byte_size > 4096) return 6;\n"
              "    for (k = 0; k < io[0].byte_size; ++k) {\n"
              "        line[2 * k] = hex[((const unsigned char*)io[0].data)[k] >> 4];\n"
              "        line[2 * k + 1] = hex[((const unsigned char*)io[0].data)[k] & 15];\n"
              "    }\n"
              "    line[2 * k] = '\\n';\n"
              "    line[2 * k + 1] = 0;\n"
              "    semihosting_write0(line);\n"
              "    return 0;\n"
              "}\n";
    std::ofstream(w / "fw_main.c") << main_c.str();
    // Only the output folder's files, and the board's start-up and memory map.
    const fs::path qemu = kSource / "tools" / "runtime_qemu";
    std::string sources;
    for (const char* f : {"network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
        if (fs::exists(w / "out" / f)) sources += " " + q(w / "out" / f);
    const Shell link = sh("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -O2 -mthumb -mcpu=cortex-m4 -mfloat-abi=hard "
                          "-mfpu=fpv4-sp-d16 -ffp-contract=off -I" + q(w / "out" / "corvane_rt" / "include") + " -I" +
                              q(w / "out") + " fw_main.c" + sources + " " + q(qemu / "startup_mps2_an386.c") + " -T " +
                              q(qemu / "mps2_an386.ld") + " -nostartfiles --specs=nosys.specs " + q(shipped) +
                              " -lm -lc -lgcc -o fw.elf",
                          w.string());
    ASSERT_EQ(link.status, 0) << link.out;
    // The records of the lite layers (their forward functions only read them) sit in read-only
    // memory: in the flash sections ("r", or "t" where the memory map puts read-only data in
    // .text), not in initialised RAM ("d").
    {
        std::istringstream c(slurp(w / "out" / "network.c"));
        std::set<std::string> lite;
        const std::string mark = "static AI_LITE_LAYER_CONST ";
        for (std::string line; std::getline(c, line);)
            if (line.rfind(mark, 0) == 0 && line.back() == ';')
                lite.insert(line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2));
        ASSERT_FALSE(lite.empty()) << "no lite layer record in network.c";
        std::istringstream symbols(sh("arm-none-eabi-nm fw.elf", w.string()).out);
        std::map<std::string, std::string> kind;
        for (std::string line; std::getline(symbols, line);) {
            std::istringstream ls(line);
            std::string addr, k, name;
            if (ls >> addr >> k >> name) kind[name] = k;
        }
        for (const auto& name : lite)
            EXPECT_TRUE(kind[name] == "r" || kind[name] == "t") << name << " is not in read-only memory: " << kind[name];
    }
    const Shell ran = sh("timeout 60 qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none "
                         "-semihosting-config enable=on,target=native -kernel fw.elf",
                         w.string());
    ASSERT_EQ(ran.status, 0) << ran.out;
    const auto got = from_hex(ran.out.substr(0, ran.out.find('\n')));
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), std::vector<std::uint8_t>(want.begin(), want.end()));
}

// Bad input end to end: a clear error naming the file and the reason, exit 255, and the output
// folder left as it was (not made at all when the model is refused).
TEST(ProofBadInput, ClearErrorNonZeroExitAndNothingHalfWritten) {
    const fs::path tfl = kModels / "tflite" / "tflite-micro";
    const fs::path good = tfl / "hello_world_int8.tflite";
    if (!fs::exists(good)) GTEST_SKIP() << "shared models absent";
    TempDir work;
    const fs::path w = work.path();
    // A segment sum: an operator no layer class imports (every shared model's operators are built).
    const fs::path unsupported = w / "segment_sum.tflite";
    corvane::testing_support::write_bytes(
        unsupported,
        corvane::testing_support::tflite_from_json(
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 125, "builtin_code": "SEGMENT_SUM"}], )"
            R"("buffers": [{}, {"data": [0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]}], "subgraphs": [{"tensors": [)"
            R"({"name": "x", "type": "FLOAT32", "shape": [1, 4]}, {"name": "ids", "type": "INT32", "shape": [4], "buffer": 1}, )"
            R"({"name": "y", "type": "FLOAT32", "shape": [1, 4]}], "inputs": [0], "outputs": [2], )"
            R"("operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2], "builtin_options_type": "SegmentSumOptions", )"
            R"("builtin_options": {}}]}]})"));
    const std::string bytes = slurp(good);
    std::ofstream(w / "half.tflite", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(w / "short.tflite", std::ios::binary) << bytes.substr(0, bytes.size() - 64);
    const fs::path long_buffer = patched(good, w / "long_buffer.tflite", largest_buffer_length, 0x7ffffff0u);
    const fs::path bad_index = patched(good, w / "bad_index.tflite", first_buffer_index, 60000u);
    ASSERT_FALSE(long_buffer.empty());
    ASSERT_FALSE(bad_index.empty());
    struct Case {
        fs::path model;
        std::string last_line;
    };
    const auto invalid = [](const fs::path& m) { return "E010(InvalidModelError): " + m.string() + " does not contain a valid tflite model"; };
    const std::vector<Case> cases = {
        {w / "half.tflite", invalid(w / "half.tflite")},
        {w / "short.tflite", invalid(w / "short.tflite")},
        {long_buffer, invalid(long_buffer)},
        {bad_index, "E010(InvalidModelError): " + bad_index.string() +
                        ": Tensor 'serving_default_dense_input:0' names buffer 60000, but the model has 13 buffers"},
        {unsupported, "NOT IMPLEMENTED: " + unsupported.string() + ": Unsupported layer types: SEGMENT_SUM, stopping."},
    };
    for (const auto& c : cases)
        for (const char* command : {"analyze", "generate"}) {
            SCOPED_TRACE(c.model.filename().string() + " " + command);
            const fs::path out = w / "out";
            const auto r = run_program(CORVANE_PROGRAM, {command, "-m", c.model.string(), "--target", "pelmoh7", "-o", out.string()},
                                       w.string());
            EXPECT_EQ(r.status, 255) << r.out;
            std::string last = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
            last = last.substr(last.rfind('\n') + 1);
            EXPECT_EQ(last, c.last_line) << r.out;
            EXPECT_FALSE(fs::exists(out)) << "an output folder was made";
        }

    // A folder holding an earlier run's files, and one file the new run cannot write (a folder
    // stands in its place; for an ordinary user a folder without write permission too): the run
    // fails naming the file, and every earlier file is as it was, nothing new, no temporaries.
    const fs::path out = w / "kept";
    const auto first = run_program(CORVANE_PROGRAM, {"generate", "-m", good.string(), "--target", "pelmoh7", "-o", out.string()},
                                   w.string());
    ASSERT_EQ(first.status, 0) << first.out;
    std::ofstream(out / "user_notes.txt") << "mine";
    for (const char* blocked : {"network_generate_report.txt", "network_lite.c", "corvane_rt/lib/libcorvane_rt.a"}) {
        SCOPED_TRACE(blocked);
        fs::remove(out / blocked);
        fs::create_directories(out / blocked);
        const auto before = tree(out);
        const auto r = run_program(CORVANE_PROGRAM, {"generate", "-m", (tfl / "hello_world_float.tflite").string(), "--target",
                                                     "pelmoh7", "-o", out.string()},
                                   w.string());
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("LOAD ERROR: cannot write " + (out / blocked).string() + ": Is a directory"), std::string::npos)
            << r.out;
        const auto after = tree(out);
        EXPECT_EQ(after.size(), before.size());
        for (const auto& [name, content] : before) {
            const auto it = after.find(name);
            EXPECT_TRUE(it != after.end() && it->second == content) << name << " changed by the failed run";
        }
        for (const auto& [name, content] : after) EXPECT_TRUE(before.count(name)) << name << " left by the failed run";
        fs::remove_all(out / blocked);
        std::ofstream(out / blocked, std::ios::binary) << "x";  // the next row's "earlier file"
    }
    if (::geteuid() != 0) {
        const auto before = tree(out);
        ::chmod(out.c_str(), 0555);
        const auto r = run_program(CORVANE_PROGRAM, {"generate", "-m", good.string(), "--target", "pelmoh7", "-o", out.string()},
                                   w.string());
        ::chmod(out.c_str(), 0755);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("LOAD ERROR: cannot write " + out.string()), std::string::npos) << r.out;
        EXPECT_TRUE(tree(out) == before) << "the read-only folder changed";
    }
}

}  // namespace

}  // namespace unity_test_e2e_proof
