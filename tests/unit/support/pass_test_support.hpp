// Shared set-up of the pass tests: a run container with known options, a captured console and
// fresh class-wide pass state.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "passes/ai_pass.hpp"
#include "core/line_writer.hpp"
#include "core/logging.hpp"
#include "core/progress_bar.hpp"
#include "unit/support/files.hpp"

namespace corvane::testing_support {

// Captures every console line for the life of the object.
class CapturedConsole {
public:
    CapturedConsole() { line_writer().set_output(&out_); }
    ~CapturedConsole() { line_writer().set_output(nullptr); }
    std::string text() const { return out_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    void clear() { out_.str({}); }

private:
    std::ostringstream out_;
};

// A container whose context answers no debug question unless a test says so.
struct PassRun {
    PassRun() : ir(nullptr) {
        AIPass::clear();
        LoggerFormatter::reset();
        Context& c = ir.get_context();
        c.set_option("env._DEBUG", 0);
        c.debug_classes.clear();
        c.developer_mode = false;
        c.set_option("general.verbosity", 1);
        c.set_option("general.progress_bar", false);
        c.set_option("general.quiet", true);
        c.set_option("general.execution_time", false);
    }
    ~PassRun() {
        AIPass::clear();
        LoggerFormatter::reset();
    }
    Context& context() { return ir.get_context(); }
    void debug_all() { context().set_option("env._DEBUG", 1); }
    // Debug lines on, the run's debug dumps in a temporary folder of its own (removed with the run,
    // and apart from a test run at the same time).
    void debug_all_dumps_apart() {
        dumps = std::make_unique<TempDir>();
        context().set_option("general.output_dir", dumps->path().string());
        debug_all();
    }

    CapturedConsole console;
    AIIntermediateRepresentation ir;
    std::unique_ptr<TempDir> dumps;
};

}  // namespace corvane::testing_support
