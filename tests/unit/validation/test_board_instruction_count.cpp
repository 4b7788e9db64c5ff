// The emulated board's instruction count per inference: the validation program built as
// `validate --mode target` builds it, around a stand-in network whose run executes a loop of a
// known number of instructions (64 per pass, the pass count set by the sample's input byte).
// SysTick's counter has 24 bits, one period being 2^24 ticks of 40 instructions (671,088,640
// instructions): runs longer than that must still be counted whole.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "irs/base/input_output.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::have_tool;

// One pass of the loop: 62 additions, the decrement and the branch.
constexpr std::uint64_t kInstructionsPerPass = 64;
constexpr std::uint64_t kPassesPerUnit = 1000000;

// The network API the validation program calls, with no run-time library behind it: one input
// byte k, one output byte (k again), and a run of k * kPassesPerUnit passes of the loop.
const char* const kLoopNetHeader = R"(#ifndef LOOPNET_H
#define LOOPNET_H
typedef unsigned char ai_u8;
typedef unsigned short ai_u16;
typedef unsigned int ai_u32;
typedef unsigned long long ai_u64;
typedef unsigned int ai_size;
typedef void* ai_handle;
typedef struct { int type; int code; } ai_error;
typedef struct { ai_size byte_size; void* data; } ai_buffer;
#define AI_ERROR_NONE 0
#define AI_LOOPNET_ACTIVATIONS_COUNT 1
#define AI_LOOPNET_ACTIVATIONS_SIZE 8
ai_error loopnet_create(ai_handle* net);
int loopnet_init(ai_handle net, ai_handle* pools, const ai_size* sizes, ai_u16 count, const void* w, ai_u16 nw);
ai_buffer* loopnet_inputs(ai_handle net, ai_u16* n);
ai_buffer* loopnet_outputs(ai_handle net, ai_u16* n);
int loopnet_run(ai_handle net, const void* in, void* out);
void loopnet_destroy(ai_handle net);
#endif
)";

const char* const kLoopNetSource = R"(#include "loopnet.h"
static ai_u8 in_byte, out_byte;
static ai_buffer in_buf = {1u, &in_byte}, out_buf = {1u, &out_byte};
static int handle;
ai_error loopnet_create(ai_handle* net) { ai_error e = {AI_ERROR_NONE, 0}; *net = &handle; return e; }
int loopnet_init(ai_handle net, ai_handle* pools, const ai_size* sizes, ai_u16 count, const void* w, ai_u16 nw) {
    (void)net; (void)pools; (void)sizes; (void)count; (void)w; (void)nw;
    return 1;
}
ai_buffer* loopnet_inputs(ai_handle net, ai_u16* n) { (void)net; *n = 1; return &in_buf; }
ai_buffer* loopnet_outputs(ai_handle net, ai_u16* n) { (void)net; *n = 1; return &out_buf; }
int loopnet_run(ai_handle net, const void* in, void* out) {
    ai_u32 passes = (ai_u32)in_byte * PASSES_PER_UNIT, acc = 0;
    (void)net; (void)in; (void)out;
    __asm__ volatile("cmp %0, #0\n beq.w 2f\n1:\n .rept 62\n adds %1, %1, #1\n .endr\n"
                     " subs %0, %0, #1\n bne.w 1b\n2:\n"
                     : "+r"(passes), "+r"(acc) : : "cc");
    out_byte = in_byte;
    return 1;
}
void loopnet_destroy(ai_handle net) { (void)net; }
)";

struct BoardRun {
    std::vector<std::uint64_t> ticks;
    std::vector<std::uint8_t> outputs;
};

// The program for these samples, built and run with the runner's commands; `extra_flags` come
// before the sources.
BoardRun run_on_board(const fs::path& dir, const std::vector<std::uint8_t>& samples,
                      const std::vector<std::string>& extra_flags) {
    fs::create_directories(dir);
    std::ofstream(dir / "loopnet.h") << kLoopNetHeader;
    std::ofstream(dir / "loopnet.c") << kLoopNetSource;
    const NdArray in = NdArray::from_bytes(DType::UInt8, {std::int64_t(samples.size()), 1}, samples.data(), samples.size());
    std::ofstream(dir / "main.c") << CAiRunner::harness_source("loopnet", {in}, std::int64_t(samples.size()));
    // Strict warnings: the program text is generated and must stay clean under them.
    std::vector<std::string> flags = {"-Wall", "-Wextra", "-Werror"};
    flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
    flags.push_back("-DPASSES_PER_UNIT=" + std::to_string(kPassesPerUnit) + "u");
    const auto cmds = CAiRunner::board_commands("arm-none-eabi-gcc", {(dir / "loopnet.c").string(), (dir / "main.c").string()},
                                                {dir}, dir / "loop.elf", flags);
    ProcessOptions opts;
    opts.merge_stderr = true;
    const ProcessResult built = run_process(cmds.build, opts);
    EXPECT_TRUE(built.ok()) << built.stdout_data;
    if (!built.ok()) return {};
    const ProcessResult ran = run_process(cmds.run, opts);
    EXPECT_TRUE(ran.ok()) << ran.status_text() << "\n" << ran.stdout_data;
    BoardRun r;
    if (!ran.ok()) return r;
    r.ticks = CAiRunner::parse_ticks(ran.stdout_data);
    r.outputs = CAiRunner::parse_results(ran.stdout_data);
    return r;
}

bool have_board() { return have_tool("arm-none-eabi-gcc") && have_tool("qemu-system-arm"); }

// Each run's count against its loop's length. The allowance: one tick either side of each
// reading (40 instructions each), the stand-in's call and set-up, and a few instructions of
// the interrupt handler per counter period.
void expect_counts(const BoardRun& r, const std::vector<std::uint8_t>& samples, std::uint64_t period_ticks) {
    ASSERT_EQ(r.ticks.size(), samples.size());
    EXPECT_EQ(r.outputs, samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sample " << i << " (" << unsigned(samples[i]) << " units)");
        const std::int64_t want = std::int64_t(samples[i] * kPassesPerUnit * kInstructionsPerPass);
        const std::int64_t got = std::int64_t(r.ticks[i] * CAiRunner::kInstructionsPerTick);
        const std::int64_t periods = want / std::int64_t(period_ticks * CAiRunner::kInstructionsPerTick) + 1;
        EXPECT_LE(std::llabs(got - want), 200 + 10 * periods) << "counted " << got << ", ran " << want;
    }
}

// Runs of 0.13G, 0.70G (past one period) and 1.34G (past two) instructions on the board's own
// 24-bit reload: each counted to within a few ticks. Counting the counter alone gave
// 704,000,000 mod 671,088,640 for the second and far less than the third.
TEST(BoardInstructionCount, RunsPastTheCountersPeriodAreCountedWhole) {
    if (!have_board()) GTEST_SKIP() << "no arm-none-eabi-gcc or qemu-system-arm";
    const std::vector<std::uint8_t> samples = {2, 11, 21};
    const testing_support::TempDir dir;
    const BoardRun r = run_on_board(dir.path(), samples, {});
    expect_counts(r, samples, std::uint64_t(1) << 24);
    if (r.ticks.size() == samples.size())
        std::printf("[ figures ] board instruction counts of loops of 128M, 704M, 1344M instructions: %llu, %llu, %llu\n",
                    (unsigned long long)(r.ticks[0] * CAiRunner::kInstructionsPerTick),
                    (unsigned long long)(r.ticks[1] * CAiRunner::kInstructionsPerTick),
                    (unsigned long long)(r.ticks[2] * CAiRunner::kInstructionsPerTick));
}

// The same program with a counter period of 1,024 ticks: thousands of reloads per run, so
// readings meet the counter at zero, just after a reload and with the interrupt pending; every
// run still counts its loop exactly (within the allowance), and an empty run about nothing.
TEST(BoardInstructionCount, ManyShortPeriodsLoseNoReload) {
    if (!have_board()) GTEST_SKIP() << "no arm-none-eabi-gcc or qemu-system-arm";
    const std::vector<std::uint8_t> samples = {1, 0, 3, 1};
    const testing_support::TempDir dir;
    const BoardRun r = run_on_board(dir.path(), samples, {"-DVAL_SYST_RELOAD=0x3FFu"});
    expect_counts(r, samples, 0x400);
}

// The board build in steps (each source compiled alone, then linked), as validate runs it so that
// objects can come from the cache, makes the very program of the one-line build.
TEST(BoardInstructionCount, TheBuildInStepsMakesTheOneLineBuildsProgram) {
    if (!have_board()) GTEST_SKIP() << "no arm-none-eabi-gcc or qemu-system-arm";
    const testing_support::TempDir dir;
    std::ofstream(dir.path() / "loopnet.h") << kLoopNetHeader;
    std::ofstream(dir.path() / "loopnet.c") << kLoopNetSource;
    const NdArray in = NdArray::from_bytes(DType::UInt8, {2, 1}, std::vector<std::uint8_t>{1, 2}.data(), 2);
    std::ofstream(dir.path() / "main.c") << CAiRunner::harness_source("loopnet", {in}, 2);
    const auto one = CAiRunner::board_commands("arm-none-eabi-gcc",
                                               {(dir.path() / "loopnet.c").string(), (dir.path() / "main.c").string()},
                                               {dir.path()}, dir.path() / "one.elf", {"-DPASSES_PER_UNIT=10u"});
    ProcessOptions opts;
    opts.merge_stderr = true;
    const ProcessResult built = run_process(one.build, opts);
    ASSERT_TRUE(built.ok()) << built.stdout_data;
    const auto steps = CAiRunner::board_commands("arm-none-eabi-gcc",
                                                 {(dir.path() / "loopnet.c").string(), (dir.path() / "main.c").string()},
                                                 {dir.path()}, dir.path() / "steps.elf", {"-DPASSES_PER_UNIT=10u"});
    ASSERT_EQ(steps.sources.size(), 3u);  // the start-up's too
    std::vector<std::string> link = {"arm-none-eabi-gcc"};
    link.insert(link.end(), steps.link_flags.begin(), steps.link_flags.end());
    for (std::size_t k = 0; k < steps.sources.size(); ++k) {
        std::vector<std::string> compile = {"arm-none-eabi-gcc"};
        compile.insert(compile.end(), steps.compile_flags.begin(), steps.compile_flags.end());
        for (const std::string& d : steps.include_dirs) compile.insert(compile.end(), {"-I", d});
        const std::string object = (dir.path() / ("s" + std::to_string(k) + ".o")).string();
        compile.insert(compile.end(), {"-c", steps.sources[k], "-o", object});
        const ProcessResult c = run_process(compile, opts);
        ASSERT_TRUE(c.ok()) << c.stdout_data;
        link.push_back(object);
    }
    link.insert(link.end(), steps.link_tail.begin(), steps.link_tail.end());
    const ProcessResult linked = run_process(link, opts);
    ASSERT_TRUE(linked.ok()) << linked.stdout_data;
    const std::string a = testing_support::slurp(dir.path() / "one.elf");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == testing_support::slurp(dir.path() / "steps.elf")) << "the two builds made other programs";
}

}  // namespace
}  // namespace corvane
