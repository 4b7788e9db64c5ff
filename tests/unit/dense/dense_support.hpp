// Shared helpers of the dense and matrix-product tests: formats, shapes, layers and a run
// context for a named target.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::dense_test {

inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
// One entry in each list describes a per-tensor format; several entries describe one per channel,
// so scale {0.25, 0.125} goes with zero {0, 0}.
inline AIFormatPtr q(AIFormatType t, int bits, std::vector<double> scale, std::vector<std::int64_t> zero) {
    std::vector<AIZeroPoint> z;
    for (auto v : zero) z.emplace_back(v);
    return std::make_shared<AIFormat>(t, bits, std::move(scale), std::move(z), AIQuantizerType::UNIFORM);
}
inline AIFormatPtr s8(double scale = 0.5, std::int64_t zero = 0) { return q(AIFormatType::SIGNED, 8, {scale}, {zero}); }
// With these defaults uint8 and int8 cover the same real values: code 0 here and code -128 in s8()
// both mean -64.
inline AIFormatPtr u8(double scale = 0.5, std::int64_t zero = 128) { return q(AIFormatType::UNSIGNED, 8, {scale}, {zero}); }
// The default 0.25 equals 0.5 x 0.5, the product of the default 8-bit input and weight scales, at
// which an int32 bias is read.
inline AIFormatPtr s32(double scale = 0.25) { return q(AIFormatType::SIGNED, 32, {scale}, {0}); }
inline AIFormatPtr s16(double scale = 1.0) { return q(AIFormatType::SIGNED, 16, {scale}, {0}); }
inline AIFormatPtr s4(double scale = 0.5) { return q(AIFormatType::SIGNED, 4, {scale}, {0}); }
// The format of the values -1 and +1.
inline AIFormatPtr s1() {
    // A value is (code - zero) x scale, so the two 1-bit codes give (-1 + 0.5) x 2 = -1 and (0 +
    // 0.5) x 2 = +1. The half zero point is why q(), which takes integer zero points, is not used.
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                      std::vector<AIZeroPoint>{AIZeroPoint(-0.5)}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr format_of(const std::string& short_name) {
    if (short_name == "f32") return f32();
    if (short_name == "s8") return s8();
    if (short_name == "u8") return u8();
    if (short_name == "s32") return s32();
    if (short_name == "s16") return s16();
    if (short_name == "u16") return q(AIFormatType::UNSIGNED, 16, {1.0}, {0});
    if (short_name == "s4") return s4();
    if (short_name == "s1") return s1();
    // Reached for "" and for any name not listed above, so a new short name has to be added here
    // before a DenseSpec can use it.
    return nullptr;
}

// Values and axis names pair up by position.
inline AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }
inline AIShapePtr bc(std::int64_t b, std::int64_t c) { return shape({b, c}, {AIShapeMap::BATCH, AIShapeMap::CH}); }
inline NdArrayPtr array(const NdArray& a) { return std::make_shared<NdArray>(a); }

// A dense layer of `in` inputs and `units` outputs; formats by short name ("" bias: none).
struct DenseSpec {
    std::string name = "fc";
    std::int64_t in = 64, units = 10;
    std::string fin = "f32", fout = "f32", fw = "f32", fb = "f32";
};

// The layer looks up its array under the key "values"; tests use this helper to swap in real codes
// for the zeros of make_dense.
inline ValueMapPtr record(const NdArray& a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(array(a)));
    return r;
}

// Builds the layer from a description in which the bias appears four times: attribute, format,
// parameter and shape. All four follow the same test on s.fb, so they have to be changed together.
inline std::shared_ptr<Dense> make_dense(const DenseSpec& s) {
    AILayerDescription d;
    d.name = s.name;
    d.layer_type = AILayerType::DENSE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("num_units", Value(s.units));
    d.attributes->insert_or_assign("use_bias", Value(!s.fb.empty()));
    d.formats.insert_or_assign("in_0", format_of(s.fin));
    d.formats.insert_or_assign("out_0", format_of(s.fout));
    d.formats.insert_or_assign("weights", format_of(s.fw));
    // Weights go in first and the bias second, and tests index the parameters in that order. Both
    // are float32 zeros whatever the format says, so a test that depends on codes must replace the
    // record.
    d.params.emplace_back(record(NdArray::zeros({s.units, s.in}, DType::Float32)));
    if (!s.fb.empty()) {
        d.formats.insert_or_assign("bias", format_of(s.fb));
        d.params.emplace_back(record(NdArray::zeros({s.units}, DType::Float32)));
    }
    d.shapes.input_dl = {bc(1, s.in)};
    d.shapes.output_dl = {bc(1, s.units)};
    // Outputs come first: the default spec gives weights of 10 x 64.
    d.shapes.weight_dl.insert_or_assign("weights", shape({s.units, s.in}, {AIShapeMap::CH, AIShapeMap::CH_IN}));
    if (!s.fb.empty()) d.shapes.weight_dl.insert_or_assign("bias", shape({s.units}, {AIShapeMap::CH}));
    auto layer = make_layer<Dense>(std::move(d));
    return layer;
}

inline AILayerPtr make_stand_in(AILayerDescription d) { return make_layer<testing_support::StandInLayer>(std::move(d)); }

// The standard classes, with stand-ins for the layout layers this work does not build.
inline AILayerFactory& test_factory() {
    // Built on the first call and then shared by reference, so a change made by one test would be
    // seen by later ones in the same process.
    static AILayerFactory factory = [] {
        std::vector<LayerClassRow> rows = standard_layer_classes();
        for (LayerClassRow& row : rows) {
            if (row.cls.name != "Transpose" && row.cls.name != "Reshape") continue;
            // Starts from an empty record, so only the fields copied below carry over from the
            // standard class. It replaces row.cls last, since name, type and operators are still
            // read from there.
            LayerClassInfo info;
            info.name = row.cls.name;
            info.layer_type = row.cls.layer_type;
            info.operators = row.cls.operators;
            info.construct = &make_stand_in;
            info.bases = {&AILayer::class_record};
            row.cls = info;
        }
        return AILayerFactory(std::move(rows));
    }();
    return factory;
}

// A run context for `target` ("" the generic device).
inline std::unique_ptr<Context> context_for(const std::string& target) {
    // The installation is described once per process and reused for every target.
    static const InstallationInfo info(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    // The caller owns the context. Tests hand layers a raw pointer to it, so it must outlive their
    // use of it.
    auto c = std::make_unique<Context>();
    c->set_device_info(std::make_shared<AIDeviceInfo>(target, info));
    return c;
}

}  // namespace corvane::dense_test
