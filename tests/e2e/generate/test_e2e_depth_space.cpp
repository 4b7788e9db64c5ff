// DepthToSpace and SpaceToDepth from the shared TFLite models: the generated C, run on the input
// TensorFlow Lite recorded for each model, gives the output it recorded; the sources build
// strictly for the host and the Cortex-M4.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

TEST(DepthSpaceShared, RecordedModelsGiveTheirRecordedOutputs) {
    const fs::path glow = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "glow-ops";
    if (!fs::exists(glow / "depth_to_space.tflite")) GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const corvane::testing_support::TempDir work;
    for (const char* name : {"depth_to_space", "space_to_depth"}) {
        SCOPED_TRACE(name);
        const fs::path w = work.path() / name;
        fs::create_directories(w);
        // The recorded files hold one header byte before the raw tensor.
        const Shell ref = sh("/usr/bin/python3 -c \"import numpy as np\n"
                             "x = np.fromfile('" + (glow / (std::string(name) + ".inp0")).string() + "', np.uint8)[1:]\n"
                             "x.tofile('" + (w / "x.bin").string() + "')\n"
                             "print(np.fromfile('" + (glow / (std::string(name) + ".out0")).string() +
                             "', np.uint8)[1:].tobytes().hex())\"");
        // Reading as uint8 lets the slice drop exactly one byte: a 65-byte file leaves 64 bytes,
        // or 16 floats. Kept, that byte would shift every float.
        ASSERT_EQ(ref.status, 0) << ref.out;
        const fs::path out = w / "out";
        const Shell g = sh("cd '" + w.string() + "' && '" + CORVANE_PROGRAM + "' generate -m '" +
                           (glow / (std::string(name) + ".tflite")).string() + "' --target pelmoh7 -o '" + out.string() +
                           "' --workspace '" + out.string() + "_ws'");
        ASSERT_EQ(g.status, 0) << g.out;
        // The two sources are joined because the search below accepts the layer's name, such as
        // forward_depth_to_space, in either.
        const std::string c = corvane::testing_support::slurp(out / "network.c") +
                              corvane::testing_support::slurp(out / "network_lite.c");
        EXPECT_NE(c.find(std::string("forward_") + name), std::string::npos);
        for (const std::string cc : {"cc -O2", "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2"}) {
            // With -c nothing is linked, so no main is needed, and the objects land in strict,
            // apart from the sources. -Werror turns any warning into a failed status.
            const Shell strict = sh("cd '" + out.string() + "' && mkdir -p strict && cd strict && " + cc +
                                    " -std=c99 -Wall -Wextra -Werror -I../corvane_rt/include -I.. -c ../network*.c 2>&1");
            EXPECT_EQ(strict.status, 0) << cc << ": " << strict.out;
        }
        const Shell b = build_host(out);
        ASSERT_EQ(b.status, 0) << b.out;
        const Shell ran = sh("'" + (out / "host").string() + "' '" + (w / "x.bin").string() + "'");
        ASSERT_EQ(ran.status, 0) << ran.out;
        // Only the first line of each output is decoded; without a newline, find gives npos and
        // substr takes the whole text.
        corvane::testing_support::expect_reference_output(from_hex(ran.out.substr(0, ran.out.find('\n'))),
                                                          from_hex(ref.out.substr(0, ref.out.find('\n'))), "float32");
    }
}
