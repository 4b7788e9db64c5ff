// Layers that change the data format of a tensor without changing its shape: the conversion
// (between quantised integer formats, or between one and a float format) and the cast (every
// other change of format), on one base that also creates them for a producer's output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

class AILayerFactory;
class TfliteModel;
class TfliteHelper;
namespace tflite {
struct Operator;
}

// The conversion layers a pass created, keyed by (producer, producer output port, text form of
// the target format): one conversion serves every consumer of that output needing that format.
// The key holds the producer itself so that its address cannot be reused while the map lives.
using ConversionCache = std::map<std::tuple<AILayerPtr, int, std::string>, AILayerPtr>;

// (producer output port, consumer input port); the input port is empty for a network output.
using ConversionEdge = std::pair<int, std::optional<int>>;

class ConversionLayer : public InPlaceLayer {
public:
    // Attribute of a conversion that joins two merged models: the second model reads its codes,
    // so it stays where consecutive conversions would otherwise become one.
    static constexpr const char* kMergeJoin = "merge_join";

    // Whether a change from `from_fmt` to `to_fmt` is a conversion (else a cast): both
    // quantised integers, or one of them quantised and the other float.
    static bool is_conversion(const AIFormat& from_fmt, const AIFormat& to_fmt);

    // Marks `attributes` of a new conversion from `from_fmt` to `to_fmt` to round half to even
    // when it quantises real numbers or requantises codes in a graph imported from ONNX
    // (`context`'s model type): there
    // every code is one that a QuantizeLinear, or a quantised operator rounding as it does, gives,
    // so a quantisation that a pass puts in stands for that one. Anything else is left unmarked
    // (TFLite and Keras round ties away from zero).
    static void mark_inserted_rounding(ValueMap& attributes, const AIFormat& from_fmt, const AIFormat& to_fmt,
                                       const Context* context);

    // A conversion or cast layer for output `source_order` of `from_layer`, named
    // "<producer>_<port>_conversion" (or "_cast"; "_2", "_2_3", ... appended while the name is
    // taken), with the two formats in the `implementation` view and the producer's output shape
    // on both sides, added to `graph` behind that output. IndexError before anything is
    // created when the producer has no shape for that port in a view that is read.
    static AILayerPtr create_vovenex(AILayerFactory& nuboveth, AIGraph& graph, const AILayerPtr& from_layer,
                                     int source_order, const AIFormatPtr& from_fmt, const AIFormatPtr& to_fmt,
                                     Implementation implementation);

    // Puts a conversion from `from_format` to `to_format` on one edge leaving output
    // `edge_order.first` of `from_layer`: the one recorded in `created_conversions` for that
    // output and target format, else a new one (create_vovenex) that is recorded. With a
    // consumer, that edge then runs through the conversion's output 0 (the other edges between
    // the two layers stay); with `to_layer` null and no input port, the conversion takes the
    // place of the network output (from_layer, port). AssertionError "<(layer, port)> is not in
    // outputs" or "Unexpected target_in_order <n>" before anything changes. Returns the layer.
    static AILayerPtr add_conversion(ConversionCache& created_conversions, AIGraph& graph, AILayerFactory& nuboveth,
                                     const AILayerPtr& from_layer, const AILayerPtr& to_layer,
                                     const ConversionEdge& edge_order, const AIFormatPtr& from_format,
                                     const AIFormatPtr& to_format, Implementation implementation);

    // Signed-scheme conversion of a conversion or cast: a float <-> unsigned conversion turns its
    // unsigned side signed, an unsigned -> unsigned requantisation inside the graph both sides;
    // signed <-> unsigned conversions (which keep an unsigned network input or output) and the
    // other pairs stay; a network output's conversion to an unsigned format stays too.
    // AssertionError "Unexpected conversion ..." for other pairs.
    bool to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) override;

    // ---- layer protocol shared by casts and conversions ----
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // The output shapes are the input shapes.
    ComputedShapes compute_shapes(AIGraph* _graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& _input_values) override;
    // One operation per output element.
    std::optional<ValueMap> _get_complexity(const ShapeList& _, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    // The generated code keeps the model's formats.
    void check_c_implementation(const OptimizationObjective* _optimization_objective, Context* _context) override;

    // From the model formats "in_0" and "out_0": float -> quantised, quantised -> float,
    // quantised -> quantised.
    bool is_vovenex() const override { return true; }
    bool is_quantize() const override;
    bool is_dequantize() const override;
    bool is_requantize() const override;

    static const LayerClassInfo class_record;
};

// A conversion: the kernel is forward_quantize, forward_dequantize or forward_requantize.
class Conversion : public ConversionLayer {
public:
    explicit Conversion(AILayerDescription description);
    // (type, "forward_" + type, type), type "quantize", "dequantize" or "requantize" from the C
    // formats (a quantize or requantize whose "rounding" is half to even: forward_quantize_half_even,
    // forward_requantize_half_even); AssertionError
    // for C formats that are no conversion.
    std::vector<std::string> get_c_functions() const override;
    // QUANTIZE and DEQUANTIZE: one conversion, its output formats from the model.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // QuantizeLinear and DequantizeLinear: one conversion with attribute "quantised_axis" (the ONNX axis, from 0); ValueError for a
    // scale of rank above 1, a zero point of another length, a per-axis scale whose length is not
    // the size of the axis; NotImplementedError for blocked quantisation.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // The quantised side of an imported QuantizeLinear ("out_0") or DequantizeLinear ("in_0")
    // from the constant scale (input 1) and zero point (input 2; absent: 0, uint8 for a
    // quantisation); ValueError for a parameter that is not constant or not valid.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The scale and zero point of an imported QuantizeLinear or DequantizeLinear.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // A DequantizeLinear of constant codes at one scale: their real values (float32), so that a
    // layer reading them as weights holds a constant (and the codes' format, as the
    // conversion's input format). No values otherwise (the layer stays).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    // A QuantizeLinear behind a layer (or a layer and its ReLU) that reads DequantizeLinear
    // outputs and constants only: the layer takes the codes in and out, the conversions go.
    bool can_absorb_qdq(const AIGraph* graph) const;
    bool absorb_qdq(AIGraph* graph);
    // Where a per-axis quantisation ("quantised_axis") runs in the kernels: the axis' size
    // (0 for an axis they cannot step through), its stride in the channel-last layout, and the
    // axis as an error names it.
    struct QuantisedAxis {
        std::int64_t steps;
        std::int64_t stride;
        std::string text;
    };
    QuantisedAxis quantised_axis() const;
    // ".q_stride = N" for a per-axis side along H or W.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- ONNX export (conversion_onnx_export.cpp) ----
    // The export computes in real values on both sides of a conversion: it writes nothing,
    // and its readers take its input.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, ""}; }
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

// A cast. Optional attribute "keep_float" (carried for the passes that set it) and kToFloat16.
class Cast : public ConversionLayer {
public:
    // Attribute (true) of a cast to float16 in a network whose tensors are float32: both sides stay
    // float32, and each value is rounded to the nearest binary16 value on the way.
    static constexpr const char* kToFloat16 = "to_float16";
    // Whether `layer` is such a rounding cast.
    static bool rounds_to_float16(const AILayer& layer);
    // Attribute (true) of an integer-to-integer cast that keeps the low bits of a value out of the
    // target's range (modulo 2^n), as TensorFlow's and numpy's casts do; without it such a value
    // saturates.
    static constexpr const char* kWrapIntegers = "wrap_integers";
    // Attribute (true) of a cast to bfloat16 in a float32 network: both sides stay float32, each
    // value rounded to the nearest bfloat16 one (its top 16 bits, ties to even).
    static constexpr const char* kToBfloat16 = "to_bfloat16";
    // Whether `layer` is such a rounding cast.
    static bool rounds_to_bfloat16(const AILayer& layer);
    // Whether `layer` is such a wrapping cast.
    static bool wraps_integers(const AILayer& layer);
    // Whether a cast of plain integers `from` to plain integers `to` can meet a value out of the
    // target's range (a narrower type, or signed <-> unsigned); false for any other pair.
    static bool narrows_integers(const AIFormat& from, const AIFormat& to);

    explicit Cast(AILayerDescription description);
    // forward_cast between the element types it converts; forward_cast_float16 for a rounding cast
    // of float32; forward_cast_wrap for a wrapping one between integers; NotImplementedError
    // naming the formats otherwise.
    std::vector<std::string> get_c_functions() const override;
    // A rounding cast computes each element from its own: its output takes its input's buffer
    // where nothing later reads the input.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;
    // CAST: one cast, its output formats from the model.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // ONNX Cast: one cast whose output format is the type `to` names (float16: a float32 rounding
    // cast, kToFloat16); NotImplementedError naming the node for a type without a format (strings).
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // Keras 3 ops.cast (the Cast operation of a Functional model): see keras_cast.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    // A Keras cast (ops.cast, tf.cast) named `name` to the dtype `dtype`: float32 and float64 as
    // float32 (the network computes in single precision), float16 as a float32 rounding cast,
    // the integer types and bool in their own format, int64 as int32 and uint64 as uint32 (as
    // such Inputs are held); NotImplementedError naming the layer for another dtype (bfloat16).
    static AILayerDescription keras_cast(const std::string& what, const std::string& dtype);
    // A constant cast: its first axis is the batch only when it has one element (as for graph
    // inputs); otherwise a batch of one goes before its axes.
    static std::pair<bool, std::optional<bool>> create_onnx_placeholder(Logger* logger, int input_counter,
                                                                        AILayerType layer_type,
                                                                        const AIShape* input_shape);
    // A cast of a constant has nothing to absorb: it folds.
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The constant input in the output's element type: float and bool as they are (a rounding
    // cast's values rounded to binary16), integers
    // truncated toward zero; a quantised side, a value outside the integer type, or a type
    // without one, gives no values (the layer stays).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;

    // ---- ONNX export (conversion_onnx_export.cpp) ----
    // One Cast node to the output's element type (a rounding cast: to float16 and back to float);
    // a cast from or to quantised codes (whose real values the float export holds) is refused by name.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "Cast"}; }
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
