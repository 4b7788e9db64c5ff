// The run's context: defaults of every option key, the "env." keys from the environment, the
// debug level text, the error record and the command words.
#include <cstdlib>

#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/option_defaults.hpp"

namespace corvane {
namespace {

// Blanks around a number and a sign are accepted. Words meaning yes count as 1 in upper or lower
// case, and other text gives 0 instead of an error: "on" is not such a word, and "1.5" is not cut
// down to 1.
TEST(Context, DebugLevelText) {
    const std::vector<std::pair<const char*, int>> cases{
        {"0", 0},  {"1", 1},   {" 2 ", 2}, {"+3", 3},  {"-1", -1}, {"YES", 1}, {"True", 1},
        {"y", 1},  {"on", 0},  {"debug", 0}, {"", 0}, {"1.5", 0}};
    for (const auto& [text, level] : cases) EXPECT_EQ(parse_debug_level(text), level) << text;
}

// The key list is written out by hand, so a default that is dropped or renamed shows up here by
// name. A newly added key is not noticed until it is listed too.
TEST(Context, EveryOptionKeyHasADefault) {
    const Context ctx;
    for (const char* key :
         {"general.command", "general.execution_time", "general.import_only", "general.model", "general.name",
          "general.output_dir", "general.progress_bar", "general.quiet", "general.report",
          "general.stat_service_endpoint", "general.type", "general.verbosity", "general.workspace_dir",
          "generate.binary", "generate.ch_first_h_min_size", "generate.ch_first_w_min_size", "generate.compress",
          "generate.dll", "generate.input_shapes", "generate.inputs_ch_position", "generate.inputs_type",
          "generate.merge", "generate.ood", "generate.outputs_ch_position", "generate.outputs_type",
          "generate.quantization_conf", "generate.relocatable", "generate.split_params", "generate.sssa",
          "generate.weights_address", "validate.batch_mode", "validate.classifier", "validate.desc",
          "validate.detail_layers", "validate.details", "validate.expected_error", "validate.experimental",
          "validate.generate_lcut", "validate.match_algo", "validate.mode", "validate.no_exec_model",
          "validate.npz_batch_size", "validate.random_batch_size", "validate.range_max", "validate.range_min",
          "validate.seed", "validate.stateless_lstm", "validate.val_from_json", "validate.val_ood_npz",
          "validate.valinput", "validate.valoutput", "validate.values", "optimize.add_input_transpose",
          "optimize.add_output_transpose", "optimize.add_quantize_dequantize", "optimize.channel_deep_threshold",
          "optimize.objective", "optimize.only_onnx_export_opt", "optimize.propagate_formats",
          "memory.allocate_activations", "memory.allocate_inputs", "memory.allocate_outputs",
          "memory.allocate_states", "memory.allocator", "memory.allocator_overlay", "memory.allocator_profile",
          "memory.compressed_dense_scratch", "memory.integer_dense_scratch", "env.BASH_PATH", "env._AI_BUILD_DEBUG",
          "env._AI_RELOC_DEBUG", "env._BUILD_C_LIBRARY", "env._DEBUG", "env._DRY_RUN", "env._USE_CMSISNN",
          "env._USE_TF_FORMATS", "env._WITH_CLG", "doc_gen.profile", "doc_gen.report", "target.compiler",
          "target.memory_pool", "target.root_lib_dir"})
        EXPECT_TRUE(ctx.has_option(key)) << key;
    // Without a fallback an unknown key throws; with one, the fallback comes back.
    EXPECT_THROW(ctx.get_option("general.nosuch"), KeyError);
    EXPECT_EQ(ctx.get_option("general.nosuch", 5), 5);
    EXPECT_EQ(ctx.get_command(), Command::ANALYZE);
    // Keys are split at the dot: "a.b" and "a.c" end up in one object "a", while "d" has no dot
    // and stays at the top.
    EXPECT_EQ(nest_options({{"a.b", 1}, {"a.c", 2}, {"d", 3}}).dump(), R"({"a":{"b":1,"c":2},"d":3})");
    // Nesting and flattening must undo each other over the full set of defaults. A key that was
    // also the prefix of another, such as "a" beside "a.b", would not survive the trip.
    EXPECT_EQ(flatten_options(nest_options(default_options_flat())), default_options_flat());
}

TEST(Context, EnvironmentKeysAndDebugClasses) {
    ::setenv("_DEBUG", "yes", 1);
    ::setenv("_DRY_RUN", "1", 1);
    ::setenv("_DEBUG_CLASSES", "SIMPLIFIER,TENSORS_ADDER", 1);
    // The variables are unset right after this, before the first check, so the values must have
    // been taken while the context was built. Unsetting them also keeps them from the second
    // context and from later tests in the same process.
    const Context ctx;
    ::unsetenv("_DEBUG");
    ::unsetenv("_DRY_RUN");
    ::unsetenv("_DEBUG_CLASSES");
    // _DEBUG goes through the level text, so "yes" becomes 1, while _DRY_RUN is a flag and "1"
    // becomes true.
    EXPECT_EQ(ctx.get_option("env._DEBUG"), 1);
    EXPECT_EQ(ctx.get_option("env._DRY_RUN"), true);
    EXPECT_EQ(ctx.get_option("env._WITH_CLG"), false);
    EXPECT_TRUE(ctx.debug());
    // Built after the variables are gone: debugging is off in general and for a named class,
    // whatever the first context holds.
    const Context quiet;
    EXPECT_FALSE(quiet.debug());
    EXPECT_FALSE(quiet.debug("SIMPLIFIER"));
    // The list is split at commas and keeps the order of the variable.
    EXPECT_EQ(ctx.debug_classes, (std::vector<std::string>{"SIMPLIFIER", "TENSORS_ADDER"}));
}

// The code holds the latest error and the texts pile up. It starts at 0, a call without a code
// sets -1, and the second call replaces that with -2, while both messages stay in the order they
// were reported.
TEST(Context, ErrorRecord) {
    Context ctx;
    EXPECT_EQ(ctx.error, 0);
    ctx.set_error("first");
    EXPECT_EQ(ctx.error, -1);
    ctx.set_error("INTERRUPT: Program has been interrupted", nullptr, -2);
    EXPECT_EQ(ctx.error, -2);
    EXPECT_EQ(ctx.error_str, (std::vector<std::string>{"first", "INTERRUPT: Program has been interrupted"}));
    // A new context has no installation or device description; asking for one throws instead of
    // handing back an empty one.
    EXPECT_THROW(ctx.get_installation_info(), RuntimeError);
    EXPECT_THROW(ctx.get_device_info(), RuntimeError);
    // Word to command and back must give the same word, hyphens included.
    for (const char* word : {"analyze", "generate", "validate", "supported-ops", "export-onnx"})
        EXPECT_EQ(command_word(*command_from_word(word)), word);
    EXPECT_EQ(command_from_word("supported-ops"), Command::NULISAD);
    // An unknown word gives an empty result rather than an exception, so the caller decides how to
    // report it.
    EXPECT_EQ(command_from_word("analyse"), std::nullopt);
}

}  // namespace
}  // namespace corvane
