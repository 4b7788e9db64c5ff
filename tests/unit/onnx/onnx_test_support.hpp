// What the ONNX importer tests share: a test class that claims every operator it is given and
// keeps the record each hook call received, the import of one file by a fresh run, and the
// fixture models that tests/fixtures/onnx/make_import_models.py writes once per program.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/value.hpp"
#include "formats/import_calls.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "passes/frontend/onnx_importer.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::testing_support {

// Hook calls seen by the test classes: layer name -> (operator type, layer_info, formats).
struct SeenCall {
    std::string type;
    Value layer_info;
    OnnxPortFormats formats;
};
inline std::map<std::string, SeenCall>& seen_calls() {
    static std::map<std::string, SeenCall> calls;
    return calls;
}

// One layer per node; its formats are the node's output formats.
class AnyOnnxOp : public StandInLayer {
public:
    explicit AnyOnnxOp(AILayerDescription d) : StandInLayer(std::move(d)) {}
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call) {
        seen_calls()[call.layer_name] = SeenCall{call.layer_type, call.layer_info, call.formats};
        AILayerDescription d;
        d.layer_type = AILayerType::CUSTOM;
        for (const auto& [k, f] : call.formats)
            if (k.rfind("out_", 0) == 0) d.formats.insert_or_assign(k, f);
        return {std::move(d)};
    }
    CORVANE_LAYER_CLASS_RECORD()
};

inline const LayerClassInfo AnyOnnxOp::class_record{
    .name = "AnyOnnxOp",
    .layer_type = AILayerType::CUSTOM,
    .construct = &construct_layer<AnyOnnxOp>,
    .import_onnx_layer = &AnyOnnxOp::import_onnx_layer,
    .bases = {&AILayer::class_record},
};

// A factory whose test class claims `types`; those of `channel_first` go to a second test
// class that answers the graph is channel first and asks no placeholder for its inputs but 0.
inline std::unique_ptr<AILayerFactory> any_onnx_factory(const std::set<std::string>& types,
                                                        const std::set<std::string>& channel_first = {}) {
    LayerClassInfo any = AnyOnnxOp::class_record;
    for (const auto& t : types)
        if (!channel_first.contains(t)) any.operators.onnx.push_back(t);
    LayerClassInfo cf = AnyOnnxOp::class_record;
    cf.name = "ChannelFirstOnnxOp";
    cf.layer_type = AILayerType::CONV_2D;
    cf.operators.onnx.assign(channel_first.begin(), channel_first.end());
    cf.is_onnx_channel_first = [](Logger*, AILayerType) { return true; };
    cf.create_onnx_placeholder = [](Logger*, int input_counter, AILayerType, const AIShape*) {
        return std::pair<bool, std::optional<bool>>{input_counter == 0, std::nullopt};
    };
    std::vector<LayerClassRow> rows{{Input::class_record, 1, 0}, {Placeholder::class_record, 2, 0}, {std::move(any), 3, 0}};
    if (!channel_first.empty()) rows.push_back({std::move(cf), 4, 0});
    return std::make_unique<AILayerFactory>(std::move(rows));
}

// One import of a file by a fresh run; the pass and the run stay for inspection.
struct OnnxImport {
    explicit OnnxImport(const AILayerFactory* factory = nullptr)
        : pass(factory ? std::make_unique<OnnxImporter>(factory) : std::make_unique<OnnxImporter>()) {
        run.context().net_type = "onnx";
    }
    // Runs the pass; the exception, if any, reaches the caller.
    void operator()(const std::string& file) {
        run.context().input_files = {file};
        pass->initialize(run.ir);
        ASSERT_TRUE(pass->has_to_be_executed());
        pass->exec();
    }
    AIGraph& graph() { return *run.ir.get_network()->get_graph(); }
    PassRun run;
    std::unique_ptr<OnnxImporter> pass;
};

// The fixture models, written once per program into a folder removed at its end; nullopt (the
// tests skip) without python3-onnx. A failing script is a test failure, not a skip.
struct OnnxFixtures {
    std::optional<std::filesystem::path> dir;
    std::string failure;
    ~OnnxFixtures() {
        std::error_code ec;
        if (dir) std::filesystem::remove_all(*dir, ec);
    }
};
inline const OnnxFixtures& onnx_fixtures() {
    static const OnnxFixtures fixtures = [] {
        OnnxFixtures f;
        const auto d = std::filesystem::temp_directory_path() / ("corvane_onnx_fixtures_" + std::to_string(::getpid()));
        std::filesystem::remove_all(d);
        const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/onnx/make_import_models.py";
        const auto run = python_script("onnx_fixtures", "import runpy, sys\nsys.argv = ['x', '" + d.string() +
                                                            "']\nrunpy.run_path('" + script + "', run_name='__main__')\n");
        if (!run || run->out.find("No module named 'onnx'") != std::string::npos) return f;
        if (!run->exited_with(0)) f.failure = run->out;
        f.dir = d;
        return f;
    }();
    return fixtures;
}

// The fixture folder, or a skip / failure of the calling test.
#define CORVANE_ONNX_FIXTURES(var)                                                   \
    const auto& var##_fixtures = ::corvane::testing_support::onnx_fixtures();         \
    if (!var##_fixtures.dir) GTEST_SKIP() << "python3-onnx absent";                   \
    ASSERT_TRUE(var##_fixtures.failure.empty()) << var##_fixtures.failure;            \
    const std::filesystem::path var = *var##_fixtures.dir

}  // namespace corvane::testing_support
