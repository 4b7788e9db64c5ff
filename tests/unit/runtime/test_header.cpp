// The C forms the generators write (format and type names, flag expressions, layer parameter
// initialisers, runtime tensor records, lite calls) compile against the library's headers with
// the strict flags, for the host and for Cortex-M4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "ai_lite_types.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixture = fs::path(CORVANE_FIXTURES_DIR) / "runtime" / "generated_forms.c";
const fs::path kInclude = fs::path(CORVANE_SOURCE_DIR) / "runtime" / "include";

// The shell's command -v exits with 0 only when it finds the tool; its output is dropped, as only
// the exit status counts.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Compiles the fixture with the given compiler and returns what it printed, for the failure
// message. *status receives the raw result of std::system, which on POSIX is a wait status and not
// an exit code: a compiler exiting with 1 gives 256. Compare it with 0 only.
std::string compile(const std::string& cc, const std::string& extra, int* status) {
    // The process id keeps test processes running side by side from overwriting each other's
    // files. Calls within one process reuse the names, so they must not overlap.
    const fs::path log = fs::temp_directory_path() / ("rt_hdr_" + std::to_string(::getpid()) + ".log");
    const fs::path obj = fs::temp_directory_path() / ("rt_hdr_" + std::to_string(::getpid()) + ".o");
    // -Werror turns a mere warning into a failed test, and -c stops before linking, so the fixture
    // needs no main and the cross compiler no startup code.
    const std::string cmd = cc + " " + extra + " -std=c99 -Wall -Wextra -Werror -ffp-contract=off -I'" +
                            kInclude.string() + "' -c '" + kFixture.string() + "' -o '" + obj.string() + "' > '" +
                            log.string() + "' 2>&1";
    *status = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(log);
    // A failed compile may leave no object file; fs::remove then returns false and does not throw.
    fs::remove(obj);
    return ss.str();
}

TEST(RuntimeHeader, GeneratedFormsCompileForTheHost) {
    int status = 0;
    const std::string log = compile("cc", "", &status);
    EXPECT_EQ(status, 0) << log;
}

TEST(RuntimeHeader, GeneratedFormsCompileForCortexM4) {
    if (!have("arm-none-eabi-gcc")) GTEST_SKIP() << "arm-none-eabi-gcc absent";
    int status = 0;
    const std::string log =
        compile("arm-none-eabi-gcc", "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16", &status);
    EXPECT_EQ(status, 0) << log;
}

TEST(RuntimeHeader, ArrayFormatsLeaveRoomForTheFlags) {
    // Every array format code stays below the flag bits, so "fmt|AI_FMT_FLAG_IS_IO" keeps both.
    const unsigned formats[] = {LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S1,  LISIDUL_FORMAT_U2,  LISIDUL_FORMAT_S2,
                                LISIDUL_FORMAT_U4,    LISIDUL_FORMAT_S4,  LISIDUL_FORMAT_U8,  LISIDUL_FORMAT_S8,
                                LISIDUL_FORMAT_U16,   LISIDUL_FORMAT_S16, LISIDUL_FORMAT_U24, LISIDUL_FORMAT_S24,
                                LISIDUL_FORMAT_U32,   LISIDUL_FORMAT_S32, LISIDUL_FORMAT_S64, LISIDUL_FORMAT_U64,
                                LISIDUL_FORMAT_LUT4_FLOAT, LISIDUL_FORMAT_LUT8_FLOAT, LISIDUL_FORMAT_BOOL};
    std::set<unsigned> seen;
    for (unsigned f : formats) {
        EXPECT_TRUE(seen.insert(f).second) << "two formats share the code " << f;
        EXPECT_EQ(f & AI_FMT_FLAG_IS_IO, 0u);
        // Holds only if the mask covers every bit of the format code and leaves out the flag bit,
        // so a reader can get the format back from a flagged value.
        EXPECT_EQ((f | AI_FMT_FLAG_IS_IO) & LISIDUL_FORMAT_MASK, f);
    }
}

TEST(RuntimeHeader, TensorFlagsAreDistinctBits) {
    const unsigned flags[] = {QVAI_FLAG_INPUT,        QVAI_FLAG_OUTPUT,        QVAI_FLAG_ACTIVATION, QVAI_FLAG_WEIGHTS,
                              QVAI_FLAG_SCRATCH,      QVAI_FLAG_PER_CHANNEL,   QVAI_FLAG_CHANNEL_FIRST,
                              QVAI_FLAG_CHANNEL_LAST, QVAI_FLAG_HAS_BATCH,     QVAI_FLAG_INPUTS,
                              QVAI_FLAG_OUTPUTS,      QVAI_FLAG_PREALLOCATED};
    unsigned all = 0;
    for (unsigned f : flags) {
        // f & (f - 1) clears the lowest set bit, so a remainder means a second one: 8 & 7 = 0, but
        // 12 & 11 = 8.
        EXPECT_EQ(f & (f - 1), 0u) << f << " is not one bit";
        EXPECT_EQ(all & f, 0u) << f << " is used twice";
        // Added only after the overlap check, or each flag would collide with itself.
        all |= f;
    }
}

}  // namespace
