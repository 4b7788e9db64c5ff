/*
 * Turns TFLite and ONNX matrix products into layer descriptions, the records from which layers are
 * later built. Both importers bring their options to the same attribute keys, so later code need
 * not know the source format. One operator may give several records: a TFLite product is followed
 * by its fused activation, and an ONNX Gemm whose C the kernel cannot add is followed by
 * element-wise layers. Those extra ONNX records name their inputs by position in the returned
 * list, so its order is part of the result.
 */
#include "irs/objects/layers/gemm/gemm_import.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "utilities/nd_array.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> import_tflite_gemm(const TfliteModel& model, const tflite::Operator& raw_layer,
                                                    const TfliteHelper& tflite_helper,
                                                    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts) {
    const std::string type = tflite_helper.get_layer_type(model, raw_layer);
    // These defaults are those of FULLY_CONNECTED, whose weights are laid out (units, inputs):
    // with B transposed, a (1, inputs) row gives (1, units). BATCH_MATMUL replaces both flags with
    // its own and keeps keep_num_dims true.
    int transa = 0, transb = 1;
    bool keep_num_dims = true;
    const bool batch = type == "BATCH_MATMUL";
    if (batch) {
        const auto& o = get_options<tflite::BatchMatMulOptions>(raw_layer);
        transa = o.adj_x() ? 1 : 0;
        transb = o.adj_y() ? 1 : 0;
    } else {
        const auto& o = get_options<tflite::FullyConnectedOptions>(raw_layer);
        // Shuffled weights hold another layout than (units, inputs); reading them as such
        // would compute a different product.
        if (o.weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
            throw NotImplementedError(fmt::format("FULLY_CONNECTED weights format {}",
                                                  tflite::EnumNameFullyConnectedOptionsWeightsFormat(o.weights_format())));
        keep_num_dims = o.keep_num_dims();
    }
    AILayerDescription d;
    d.layer_type = AILayerType::GEMM;
    d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                       {"beta", Value(1.0)},
                                                       {"transa", Value(transa)},
                                                       {"transb", Value(transb)},
                                                       {"transout", Value(false)},
                                                       {"keep_num_dims", Value(keep_num_dims)}});
    if (!batch) {
        // A 16x8 layer with an int32 bias: the framework sums in 32 bits (see rounding.hpp).
        const std::vector<const tflite::Tensor*> in = extract_tensors(model, raw_layer.inputs());
        // The bias is optional, so the size is tested before index 2 is read, and both pointers
        // before their types are.
        if (in.size() > 2 && in[0] && in[2] && in[0]->type() == tflite::TensorType::INT16 &&
            in[2]->type() == tflite::TensorType::INT32)
            d.attributes->insert_or_assign(rounding::kInt16Sums32, Value(true));
    }
    // The product comes first and its activation, if there is one, behind it. BATCH_MATMUL has no
    // fused activation in its options, hence the test on batch.
    std::vector<TfliteImportedLayer> out{{d, {}}};
    if (!batch) {
        for (auto& nl : NonLinearLayer::import_tflite_fused_nl_layer(tflite_helper, raw_layer,
                                                                     get_options<tflite::FullyConnectedOptions>(raw_layer)))
            out.push_back(std::move(nl));
    }
    // Runs after the activation has been appended, so that every record gets the same formats; a
    // format already held under one of these keys is replaced.
    for (auto& [record, params] : out) {
        (void)params;
        for (const auto& [key, fmt_] : out_fmts) record.formats.insert_or_assign(key, fmt_);
    }
    return out;
}

namespace {

// A Gemm of a channel-first graph whose C holds more than one row (its first of two
// axes above one): more than the bias along the output's last axis the kernel adds there.
bool whole_c_in_channel_first_graph(const OnnxImportCall& call) {
    // Each missing piece of information answers false, which leaves C inside the Gemm. A product
    // without a third input, such as a MatMul, ends at the size test.
    const ValueMap& info = call.layer_info.as_map();
    if (!info.contains("channel_first") || !info.at("channel_first").truthy()) return false;
    if (!info.contains("inp_shapes")) return false;
    const ValueList& shapes = info.at("inp_shapes").as_list();
    if (shapes.size() < 3 || !shapes[2].is_list()) return false;
    const ValueList& c = shapes[2].as_list();
    // A C of shape (4, 8) answers true; (1, 8) and (8) are a plain bias along the last axis and
    // answer false.
    return c.size() == 2 && c[0].as_int() > 1;
}

ValueList int_list(std::initializer_list<std::int64_t> values) {
    ValueList out;
    for (std::int64_t v : values) out.emplace_back(v);
    return out;
}

}  // namespace

// The product of `call`'s Gemm, then C (times beta, a constant of its own when not 1) added to it.
static std::vector<AILayerDescription> gemm_then_c(const OnnxImportCall& call, AILayerDescription product) {
    ValueMap& a = *product.attributes;
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const double beta = attr.contains("beta") ? attr.at("beta").as_double() : 1.0;
    // Beta is applied to C outside the product from here on, so the product must not scale by it
    // as well.
    a.insert_or_assign("beta", Value(1.0));
    // The product now reads A and B alone; its format for port in_2 goes too, as that port no
    // longer exists on it.
    a.insert_or_assign("chain_inputs", Value(int_list({0, 1})));
    product.formats.erase("in_2");
    // A port for which the call gives no format is taken as float32.
    const auto format = [&](const char* port) -> AIFormatPtr {
        const auto it = call.formats.find(port);
        return it != call.formats.end() ? it->second : AIFormat::get_default_float32();
    };
    // The formats set here suit the final sum: the product's output on in_0, C on in_1. The
    // scaling of C has other operands and overwrites all three afterwards.
    const auto eltwise = [&](const std::string& name, const char* operation, ValueList reads) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::ELTWISE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("operation", Value(operation));
        rounding::mark(*d.attributes);
        d.attributes->insert_or_assign("chain_records", Value(std::move(reads)));
        d.formats.insert_or_assign("in_0", format("out_0"));
        d.formats.insert_or_assign("in_1", format("in_2"));
        d.formats.insert_or_assign("out_0", format("out_0"));
        return d;
    };
    // In chain_records a number from 0 up is a position in the returned list, and a negative one
    // is an input of the ONNX node counted from -1, so -3 is input 2, which is C. Here the sum
    // reads the product (0) and C itself.
    if (beta == 1.0) return {product, eltwise(call.layer_name + "_c", "add", int_list({0, -3}))};
    // beta as a float32 scalar constant, which C (a constant itself, mostly) is multiplied by.
    AILayerDescription factor;
    factor.name = call.layer_name + "_beta";
    factor.layer_type = AILayerType::PLACEHOLDER;
    factor.corresponding_name = {factor.name};
    factor.attributes = std::make_shared<ValueMap>();
    // An empty list, since a constant reads nothing.
    factor.attributes->insert_or_assign("chain_records", Value(ValueList{}));
    factor.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    // The empty shape makes beta a scalar, which broadcasts over C whatever its shape; the
    // record's out_0 shape below is empty to match.
    ParamEntry entry(Value(std::make_shared<NdArray>(NdArray::from_doubles({beta}, {}, DType::Float32))));
    entry.record = std::make_shared<ValueMap>();
    entry.record->insert_or_assign("values", entry.value);
    entry.record->insert_or_assign("origin", Value(ValueList{}));
    factor.params.push_back(std::move(entry));
    factor.shapes.weight_dl.insert_or_assign("out_0", std::make_shared<AIShape>());
    // Reads C (-3) and the factor at position 1. The result keeps C's format, so the sum's in_1
    // format still holds for it.
    AILayerDescription scaled = eltwise(call.layer_name + "_beta_c", "mul", int_list({-3, 1}));
    scaled.formats.insert_or_assign("in_0", format("in_2"));
    scaled.formats.insert_or_assign("in_1", AIFormat::get_default_float32());
    scaled.formats.insert_or_assign("out_0", format("in_2"));
    AILayerDescription sum = eltwise(call.layer_name + "_c", "add", int_list({0, 2}));
    // The positions used above depend on this order: product 0, factor 1, scaled C 2, sum 3. With
    // beta 0.5 the sum adds record 2, which is C * 0.5, to record 0. A record inserted before the
    // sum would shift them.
    return {product, factor, scaled, sum};
}

std::vector<AILayerDescription> import_onnx_gemm(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    // An attribute the node leaves out takes the fallback, which for these four is the ONNX
    // default.
    auto get = [&](const char* name, Value fallback) { return attr.contains(name) ? attr.at(name) : fallback; };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::GEMM;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("alpha", get("alpha", Value(1.0)));
    a.insert_or_assign("beta", get("beta", Value(1.0)));
    a.insert_or_assign("transa", get("transA", Value(0)));
    a.insert_or_assign("transb", get("transB", Value(0)));
    a.insert_or_assign("transout", Value(false));
    a.insert_or_assign("keep_num_dims", Value(true));
    // Copies every port, in_2 included, which is why gemm_then_c has to erase that one.
    for (const auto& [port, format] : call.formats) d.formats.insert_or_assign(port, format);
    if (call.layer_type != "LinearRegressor") {
        // Its dense form requantises an integer sum as ONNX Runtime does: in float, half to even.
        rounding::mark(a);
        if (!whole_c_in_channel_first_graph(call)) return {d};
        // The channel-first code adds C only along the output's last axis; a C of rows as well
        // (a bias matrix) is added after the product by element-wise layers, which line it up
        // with the product's output as ONNX broadcasts.
        return gemm_then_c(call, d);
    }

    // Coefficients are held as (targets, features), so B must be transposed: (N, features) by
    // (features, targets) gives (N, targets). This replaces the flag read above.
    a.insert_or_assign("transb", Value(1));
    std::vector<double> coefficients;
    for (const Value& v : attr.at("coefficients").as_list()) coefficients.push_back(v.as_double());
    const std::int64_t targets = attr.contains("targets") ? attr.at("targets").as_int() : 1;
    // Must come before the division below.
    if (targets == 0) throw ValueError(fmt::format("LinearRegressor {}: targets is 0", call.layer_name));
    const std::int64_t per_target = static_cast<std::int64_t>(coefficients.size()) / targets;
    // Six coefficients for 2 targets become a (2, 3) array, one row per target. The count has to
    // be a multiple of targets for the reshape to fit.
    NdArray coef = NdArray::from_doubles(coefficients, {static_cast<std::int64_t>(coefficients.size())}, DType::Float64)
                       .reshape({targets, per_target});
    // Stays an empty Value when the node has no intercepts; the attribute is stored either way, so
    // the key is present for every regressor. When given, there must be one intercept per target.
    Value intercepts;
    if (attr.contains("intercepts")) {
        std::vector<double> values;
        for (const Value& v : attr.at("intercepts").as_list()) values.push_back(v.as_double());
        intercepts = Value(std::make_shared<NdArray>(
            NdArray::from_doubles(values, {static_cast<std::int64_t>(values.size())}, DType::Float64).reshape({targets})));
    }
    a.insert_or_assign("coefficients", Value(std::make_shared<NdArray>(coef)));
    a.insert_or_assign("intercepts", intercepts);
    a.insert_or_assign("post_transform", attr.contains("post_transform") ? attr.at("post_transform") : Value("NONE"));
    return {d};
}

// Both product types answer 0 whatever the version, which serves only the error message; any other
// type is a caller's mistake and throws.
int gemm_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "FULLY_CONNECTED" || layer_type == "BATCH_MATMUL") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

}  // namespace corvane
