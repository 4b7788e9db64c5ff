// What the validation program is built from: the network's C files that the run recorded, not
// the relocatable image's array that `-r gen-c-files` records beside them (an artefact for the
// user's firmware, of no use to the program).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/builds/relocatable_generator.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "utilities/subprocess.hpp"
#include "unit/validation/validation_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::CWriterRun;
using testing_support::have_tool;
using validation_fixture::run_pass;
using validation_fixture::write_model;

TEST(CAiRunnerSources, TheRelocatableImageArrayIsNotLinkedIn) {
    if (!have_tool("cc") || !have_tool("nm")) GTEST_SKIP() << "no C compiler or nm";
    CWriterRun run;
    const auto mc = write_model(run, "tflite-micro/hello_world_int8.tflite");
    if (!mc) GTEST_SKIP() << "no shared models";
    // The image files as the relocatable generator writes and records them.
    const fs::path image_c = run.out / relocatable_image_c_file("net");
    ASSERT_EQ(image_c.filename(), "net_img_rel.c");
    std::ofstream(run.out / "net_img_rel.h") << "extern const unsigned char net_img_rel[32];\n";
    std::ofstream(image_c) << "#include \"net_img_rel.h\"\n\nconst unsigned char net_img_rel[32] "
                              "__attribute__((aligned(8))) = {\n    0x43, 0x56, 0x52, 0x4c, 0x01, 0x00, 0x00, 0x00\n};\n";
    run.report().append_generated_file(image_c.string());
    run.report().append_generated_file((run.out / "net_img_rel.h").string());
    run.context().set_option("validate.mode", "HOST");
    run_pass(run, "CAiRunner");

    const auto& outs = run.ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    ASSERT_EQ(outs.size(), 1u);
    const auto* got = reinterpret_cast<const std::int8_t*>(outs[0].bytes());
    EXPECT_EQ(std::vector<std::int8_t>(got, got + outs[0].nbytes()), mc->expected);
    const fs::path exe = run.out / "validation_build" / "net_val_host";
    const ProcessResult nm = run_process({"nm", exe.string()}, ProcessOptions{.merge_stderr = true});
    ASSERT_TRUE(nm.ok()) << nm.stdout_data;
    EXPECT_NE(nm.stdout_data.find(" net_run"), std::string::npos) << "the network is in the program";
    EXPECT_EQ(nm.stdout_data.find("net_img_rel"), std::string::npos) << "the image array was linked in";
}

}  // namespace
}  // namespace corvane
