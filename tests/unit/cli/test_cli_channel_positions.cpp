// A channel-first position asked for the inputs or outputs turns on the layout transposes at that
// edge of the network; their own hidden options, when given, keep the last word.
#include <gtest/gtest.h>

#include "cli/cli_args.hpp"
#include "cli/cli_config.hpp"
#include "irs/base/context.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/cli_test_tree.hpp"

namespace corvane {
namespace {

using Args = std::vector<std::string>;
using json = nlohmann::ordered_json;

// The run configuration of `generate -m net.tflite --target pelmof4` with `extra` (the dotted
// hidden options among them passed on as the driver does).
json run_configuration(const Args& extra) {
    testing_support::TempTree work;
    work.write("net.tflite", "x");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(work.root());
    gu::set_installation_root(CORVANE_SOURCE_DIR);
    gu::set_executed_from_script(true);
    Args args{"corvane", "generate", "-m", "net.tflite", "--target", "pelmof4"};
    Args hidden;
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (extra[i].find('.') != std::string::npos) {
            hidden.push_back(extra[i]);
            hidden.push_back(extra[++i]);
        } else {
            args.push_back(extra[i]);
        }
    }
    const PrimaryArgs primary = primary_raw_parser(args);
    InstallationInfo info;
    AIDeviceInfo device(primary.target, info);
    const json defaults = get_cli_default_conf(device, info);
    ArgumentParser parser = build_parser(defaults, device, info, &primary);
    Namespace ns = parser.parse_args({primary.argv.begin() + 1, primary.argv.end()});
    check_and_update_arguments(ns, device, info, primary.argv);
    Context ctx;
    const json conf = build_zutorek_config(ns, ctx, hidden, defaults, device, info);
    std::filesystem::current_path(saved);
    gu::set_executed_from_script(false);
    return conf;
}

TEST(ChannelPositionOptions, AChannelFirstPositionTurnsOnItsEdgesTransposeUnlessItsOptionIsGiven) {
    struct Case {
        Args extra;
        bool inputs, outputs;  // optimize.add_input_transpose, optimize.add_output_transpose
    } cases[] = {
        {{}, false, false},
        {{"--inputs-ch-position", "chfirst"}, true, false},
        {{"--outputs-ch-position", "chfirst"}, false, true},
        {{"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"}, true, true},
        // Channel last is what the generated code takes and gives anyway.
        {{"--inputs-ch-position", "chlast", "--outputs-ch-position", "chlast"}, false, false},
        // The hidden options say what they say, either way.
        {{"--outputs-ch-position", "chfirst", "--optimize.add_output_transpose", "false"}, false, false},
        {{"--optimize.add_input_transpose", "true"}, true, false},
        {{"--inputs-ch-position", "chlast", "--optimize.add_input_transpose", "true"}, true, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.extra) label += a + " ";
        SCOPED_TRACE(label);
        const json conf = run_configuration(c.extra);
        EXPECT_EQ(conf["optimize.add_input_transpose"], c.inputs);
        EXPECT_EQ(conf["optimize.add_output_transpose"], c.outputs);
    }
}

}  // namespace
}  // namespace corvane
