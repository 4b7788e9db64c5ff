// The layer object of the IR and the base of every layer class.
//
// A layer's state is held in typed members, one per store key of `AILayer::Objects`; the
// accessors hand out the stored objects themselves, so callers change attributes, formats and
// shapes in place. The layer protocol (the operations passes, importers and writers call on any
// layer) is the set of virtual members below: each answers with the base behaviour, a layer
// class refines it under the same name. Steps whose behaviour belongs to later layer work raise
// NotImplementedError ("NOT IMPLEMENTED: ...") rather than answer wrongly.
//
// Layers are created through `make_layer<T>(...)`: construction finishes with the steps that
// need the class's own refinements (type name, parameter names), which a C++ base constructor
// cannot reach.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/base/run_kinds.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/ai_object.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor_fwd.hpp"
#include "irs/objects/direction.hpp"
#include "irs/objects/elements_padding.hpp"
#include "irs/objects/implementation.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "core/value.hpp"

// In a layer class body: declares the class's record (defined next to its tables) and returns it
// from `class_info()`, so that the factory, the importers and the rewrites see this class's
// record and not a base's.
#define CORVANE_LAYER_CLASS_RECORD()                           \
    static const ::corvane::LayerClassInfo class_record;       \
    const ::corvane::LayerClassInfo& class_info() const override { return class_record; }

namespace corvane {

class AIArray;
using AIArrayPtr = std::shared_ptr<AIArray>;
class AIGraph;
class AILayerFactory;
class Context;
class CustomLayersInformation;
class Solution;
enum class OptimizationObjective : std::uint16_t;
class OptimizationsConfiguration;
class OperatorDescriptor;
enum class RewriteKind : std::uint16_t;
// The records a layer contributes to an exported ONNX model (layer/onnx_export.hpp, which reads
// the ONNX headers; this header only names it).
struct OnnxTensorNode;

// The channel position of each layer in an ONNX export: true when the layer is exported channel
// last; `in_out_ch_pos` maps the names of graph-output layers to "chlast" or "chfirst". The
// shape-mapping pass owns it; layers that insert layout layers add their entries.
struct OnnxChannelPositions {
    std::map<std::string, bool> layers;
    std::map<std::string, std::string> in_out_ch_pos;
    OnnxChannelPositions() = default;
    OnnxChannelPositions(std::map<std::string, bool> per_layer)  // NOLINT: implicit on purpose
        : layers(std::move(per_layer)) {}
    // The entry of `name`; KeyError naming it when there is none.
    bool at(const std::string& name) const;
};


// One working or state buffer of a kernel: its shape in the model view (always with a CH axis,
// some also with H, or H and W) and the format of its elements.
struct ScratchEntry {
    AIShapePtr shape;
    AIFormatPtr format;
};

// The selected C implementation variant of a layer: a member of some layer class's
// `CImplementations`, kept with its enumeration so that members of different classes never
// compare equal merely by number.
class CImplementation {
public:
    template <AIEnumType E>
    CImplementation(E member)  // NOLINT: implicit on purpose
        : type_(typeid(E)), ordinal_(static_cast<std::uint16_t>(member)),
          name_(ai_enum_name(member)) {}

    std::type_index type() const { return type_; }
    std::uint16_t ordinal() const { return ordinal_; }
    std::string_view name() const { return name_; }

    // The same member; "no variant" (a member named NONE) reads alike in every class's
    // enumeration, while real variants of different classes never match.
    template <AIEnumType E>
    bool is(E member) const {
        if (type_ == std::type_index(typeid(E)) && ordinal_ == static_cast<std::uint16_t>(member)) return true;
        return is_none() && ai_enum_name(member) == "NONE";
    }
    bool is_none() const { return name_ == "NONE"; }
    template <AIEnumType E>
    bool operator==(E member) const {
        return is(member);
    }
    bool operator==(const CImplementation&) const = default;

private:
    std::type_index type_;
    std::uint16_t ordinal_;
    std::string_view name_;
};

#define CORVANE_AILAYER_CIMPL_MEMBERS(X) X(NONE)
CORVANE_AI_ENUM(AILayerCImplementations, CORVANE_AILAYER_CIMPL_MEMBERS)

#define CORVANE_AILAYER_OBJECTS_MEMBERS(X)                                                   \
    X(ATTRIBUTES) X(INTERNAL_API) X(CIMPLEMENTATION) X(CORRESPONDING_NAME) X(BOHIPUK)        \
    X(DEFAULT_IMPLEMENTATION) X(FORCE_FLOAT) X(FORMATS) X(GRAPH) X(INPUT_VALUES)             \
    X(LAYER_TYPE) X(LITE_TAG) X(NAME) X(OPT_FORMATS) X(OPTIONAL_ATTRIBUTES) X(OPTIMIZED)     \
    X(ORIGINAL_ID) X(ORIGINAL_LAYER_TYPE) X(ORDER) X(OUTPUT_VALUES) X(PARAMS) X(SHAPES)      \
    X(STASH) X(SUBGRAPH) X(USE_OVERLAY) X(WRAPPED_LAYER)
CORVANE_AI_ENUM(AILayerObjects, CORVANE_AILAYER_OBJECTS_MEMBERS)

class AILayer : public AIObject, public std::enable_shared_from_this<AILayer> {
public:
    // The C implementation variants; a class with variants declares its own enumeration under
    // this name and overrides `c_implementations_type`. Each class's enumeration starts with
    // its own NONE so that "no variant" never equals a real variant.
    using CImplementations = AILayerCImplementations;
    // The store keys: one typed member each.
    using Objects = AILayerObjects;

    using Stash = OrderedMap<Objects, Value>;
    using ValueArrays = std::vector<NdArrayPtr>;

    // `optional_attributes` maps each optional name to its default (none for a bare name).
    AILayer(AILayerDescription description, std::vector<std::string> mandatory_attributes,
            ValueMap optional_attributes);
    AILayer(AILayerDescription description, std::vector<std::string> mandatory_attributes,
            const std::vector<std::string>& optional_attributes);
    ~AILayer() override;

    // No default: the most derived class of every family names the description it was given
    // (an abstract family base never constructs AILayer, so it needs none either).
    AILayer() = delete;

    // The construction steps that need the class's refinements: "TYPE_NAME" in the name, the
    // format keys checked against the parameter names, "param_<i>" keys renamed. Run once by
    // make_layer; a second call does nothing.
    void finish_construction();

    // ---- store accessors (the stored objects themselves) ----
    ValueMap& _attributes() { return *attributes_; }
    const ValueMap& _attributes() const { return *attributes_; }
    // The handle of the attribute map, for layers that share one after a merge.
    const ValueMapPtr& attributes_handle() const { return attributes_; }
    void share_attributes(ValueMapPtr attributes);
    ValueMap& _optional_attributes() { return optional_attributes_; }
    const CImplementation& _c_implementation() const { return c_implementation_; }
    bool _force_float() const { return force_float_; }
    AIFormatMap& _formats() { return formats_; }
    const AIFormatMap& _formats() const { return formats_; }
    AIGraph* _graph() const { return graph_; }
    const std::string& _name() const { return name_; }
    std::vector<std::string>& _corresponding_name() { return corresponding_name_; }
    CustomLayersInformation* _custom_layers_info() const { return custom_layers_info_; }
    Stash& _stash() { return stash_; }
    Context* _context() const { return context_; }
    Solution* _solution() const { return solution_; }

    // ---- equivalence ----
    bool is_equivalent(const AILayer& other) const;

    // ---- bindings ----
    void set_context(Context* context) { context_ = context; }
    void set_solution(Solution* solution) { solution_ = solution; }
    // Accepts a member of the class's own `CImplementations`, or AILayer's NONE.
    template <AIEnumType E>
    void _set_c_implementation(E implementation) {
        set_c_implementation_checked(CImplementation(implementation));
    }
    void set_graph(AIGraph* graph) { graph_ = graph; }
    // The layer and, depth first, every layer merged into it (a merge cycle is refused when
    // it is made, and visited layers are skipped here).
    void set_logger(Logger* logger = nullptr) override;
    void set_custom_layers_info(CustomLayersInformation* custom_layers_info) { custom_layers_info_ = custom_layers_info; }
    virtual std::pair<AIGraph*, bool> add_placeholder_tensor(AIGraph* graph);

    // The enumeration of the class's C implementation variants.
    virtual std::type_index c_implementations_type() const { return typeid(CImplementations); }

    // ---- default hooks, internal APIs, sub-graph ----
    virtual bool can_be_dequantized(const std::string& _param_name) const { return true; }
    virtual bool can_be_merged_bn(const AIFormat* _out_format, bool _bn_is_after) const {
        return false;
    }
    virtual bool compress(const Value& _level) { return false; }
    virtual ApiType get_selected_internal_apis() const { return internal_api_; }
    virtual void set_internal_apis(ApiType internal_api) { internal_api_ = internal_api; }
    virtual std::vector<ApiType> get_internal_apis() const { return {ApiType::LEGACY}; }
    // The stored sub-graph when it has nodes; otherwise it (or, when there is none, a new
    // map) with one node {op_type, name, input: input names, output: [name]} appended.
    virtual ValueMapPtr get_graph_default(const Value& new_operation,
                                          const std::vector<AILayerPtr>& inputs);
    virtual AIGraph* get_graph() const { return graph_; }

    // ---- format-fixing checks ----
    virtual bool _io_formats_can_be_fixed() const;
    virtual bool _weights_formats_can_be_fixed() const;
    virtual bool _formats_can_be_fixed() const;

    // ---- optimisation protocol ----
    // Both answer through the class record's rewrite for the kind: false when the class
    // declares none, NotImplementedError naming class and kind when it is not written yet.
    virtual bool can_be_optimized(AIGraph* _graph, RewriteKind taletin_type, AILayer* _wrapper,
                                  Context* _context,
                                  const OptimizationObjective* _optimization_objective);
    virtual bool _optimize_add_batch_one() = 0;
    // Every model-view input and output shape gets a batch of one; "axis"/"axes" that the
    // new leading axis displaces (or that name the batch) follow their data axis. True.
    virtual bool _base_optimize_add_batch_one();
    virtual bool _optimize_formats_fixer();
    virtual bool optimize(AIGraph* _graph, RewriteKind taletin_type, AILayerFactory* _nuboveth,
                          AILayer* _wrapper);
    virtual bool rm_unuseful_cast(AIGraph* _graph) { return false; }

    // ---- signed-scheme conversion ----
    virtual bool _to_sssa_conv_dense(ValueMap* _created_conversions, AILayerFactory* _vovenex_class,
                                     AILayerFactory* _nuboveth);
    virtual bool _to_sssa(ValueMap* _created_conversions, AILayerFactory* _vovenex_class,
                          AILayerFactory* _nuboveth);
    virtual bool to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class,
                         AILayerFactory* nuboveth);

    // ---- merge hooks ----
    virtual bool merge_add_mul(AIGraph* _graph, AILayerFactory* _ailayerfactory) { return false; }
    virtual bool merge_binary_nl(Logger* _logger, AIGraph* _graph) { return false; }
    virtual bool merge_nl_binary(Logger* _logger, AIGraph* _graph, AILayerFactory* _ailayerfactory) {
        return false;
    }
    virtual bool merge_consecutive_nl(Logger* _logger, AIGraph* _graph,
                                      AILayerFactory* _ailayerfactory) {
        return false;
    }
    // A new map: each key of lhs to lhs's entries followed by rhs's entries under that key.
    virtual ValueMapPtr merge_graphs(const ValueMap& lhs, const ValueMap& rhs) const;
    virtual ValueMapPtr nl_to_subgraph(AIGraph& graph);
    virtual AIFormatPtr out_type() const;

    // ---- attribute test and kind predicates ----
    virtual bool is_attribute(const std::string& name) const { return attributes_->contains(name); }
    virtual bool is_custom() const { return layer_type_ == AILayerType::CUSTOM; }
    virtual bool is_nl() const { return false; }
    virtual bool is_resize() const { return false; }
    virtual bool is_pooling() const { return false; }
    virtual bool is_op() const { return false; }
    virtual bool is_scalar() const;
    virtual bool has_pad() const { return false; }
    virtual bool is_large_pad(const AILayer* _succ_layer) const { return true; }
    virtual bool is_constant_of_shape() const { return false; }
    virtual bool is_zeros_like() const { return false; }
    virtual bool is_eltwise() const { return false; }
    virtual bool is_lstm() const { return false; }
    virtual bool is_gru() const { return false; }
    virtual bool is_gemm() const { return false; }
    virtual bool is_scatter_nd() const { return false; }
    virtual bool is_gather() const { return false; }
    virtual bool is_gathernd() const { return false; }
    virtual bool is_gatherelements() const { return false; }
    virtual bool is_layer_normalization() const { return false; }
    virtual bool is_topk() const { return false; }
    virtual bool is_murafal() const { return false; }
    virtual bool is_convolution() const { return false; }
    virtual bool is_convtranspose() const { return false; }
    virtual bool is_input() const { return false; }
    // The working buffers the layer's kernel needs, one entry each (none by default).
    virtual std::vector<ScratchEntry> render_scratch(AIGraph* _graph, Context* _context, AILayer* _wrapper) {
        return {};
    }
    // The buffers the layer's kernel keeps from one run to the next, one entry each (none by
    // default); the state tensors pass turns them into STATES tensors.
    virtual std::vector<ScratchEntry> render_state(AIGraph* _graph, Context* _context, AILayer* _wrapper) {
        return {};
    }
    virtual bool is_add() const { return false; }
    virtual bool is_concat() const { return false; }
    virtual bool is_dense() const { return false; }
    virtual bool is_div() const { return false; }
    virtual bool is_bitshift() const { return false; }
    virtual bool is_sub() const { return false; }
    virtual bool is_mod() const { return false; }
    virtual bool is_reduce(const Value& _1) const { return false; }
    virtual bool is_zero_pad() const { return false; }
    virtual bool is_reshape() const { return false; }
    virtual bool is_tile() const { return false; }
    virtual bool is_transpose() const { return false; }
    virtual bool is_space_to_batch() const { return false; }
    virtual bool is_batch_to_space() const { return false; }
    virtual bool is_pack() const { return false; }
    virtual bool is_scale_bias() const { return false; }
    // The format prefix+"in_0", else prefix+"weights", holds only the values -1 and +1.
    virtual bool is_dqnn(const std::string& prefix = "") const;
    virtual AILayerPtr get_single_successor(AIGraph& graph) const;

    // ---- attributes, replacement and merging ----
    virtual ValueMap& get_attributes() { return *attributes_; }
    // AssertionError naming the layer, its type, the attribute and the available ones.
    virtual const Value& get_attribute(const std::string& name) const;
    // With a default (none counts as a default).
    virtual Value get_attribute(const std::string& name, const Value& default_value) const;
    virtual std::vector<std::string> get_attribute_names() const { return attributes_->keys(); }
    virtual Value pop_attribute(const std::string& name);
    virtual Value pop_attribute(const std::string& name, const Value& default_value);
    virtual bool add_remove_batch() const { return false; }
    virtual AILayerPtr replace_this_layer(AIGraph& graph, AILayerType new_layer_type,
                                          const ValueMapPtr& custom_graph,
                                          AILayerFactory* ailayerfactory);
    virtual void update_formats(AILayer& node_y, bool is_after);
    virtual bool mergeable_layers(const AILayer& node_y) const;
    virtual void set_attributes(ValueMapPtr attributes);
    virtual void set_attribute(const std::string& name, Value value);

    // ---- activation size and buffer overlay ----
    virtual std::int64_t estimate_activations_size(Context* _context) const;
    virtual void add_overlay_info(AIGraph* _graph, Context* _context, AILayer* _wrapper) {}
    virtual void set_use_overlay(bool use_overlay,
                                 const OptimizationsConfiguration* _optimizations_configuration) {
        use_overlay_ = use_overlay;
    }
    std::optional<bool> get_use_overlay() const { return use_overlay_; }

    // ---- tensors of a layer (asked of the graph passed, not the layer's own) ----
    using TensorKinds = std::vector<AITensorTypes>;
    // (input tensors of `input_types` (none: activations only), output tensors).
    virtual std::pair<std::vector<AITensorPtr>, std::vector<AITensorPtr>> get_io_tensors(
        AIGraph& graph, const std::optional<TensorKinds>& input_types = std::nullopt,
        bool sort_by_edge = true) const;
    // The arrays of those tensors, in tensor order then array order (duplicates kept).
    virtual std::pair<std::vector<AIArrayPtr>, std::vector<AIArrayPtr>> get_io_arrays(
        AIGraph& graph, const std::optional<TensorKinds>& input_types = std::nullopt,
        bool sort_by_edge = true) const;
    virtual std::vector<AITensorPtr> get_scratch_tensors(AIGraph& graph) const;
    virtual std::vector<AITensorPtr> get_states_tensors(AIGraph& graph) const;
    virtual std::vector<AITensorPtr> get_weights_tensors(AIGraph& graph) const;
    // (C-view input shape of the layer's first output tensor, element size in whole bytes of
    // `next_array`'s format); IndexError when the layer produces no tensor.
    virtual std::pair<AIShapePtr, std::int64_t> next_info(AIGraph& graph, const AIArray& next_array) const;

    // ---- formats ----
    virtual bool has_format(const std::string& format_key) const { return formats_.contains(format_key); }
    // AssertionError "{} not found in {}" when absent.
    virtual const AIFormatPtr& get_format(const std::string& format_key) const;
    virtual AIFormatPtr get_format(const std::string& format_key,
                                   const AIFormatPtr& default_value) const;
    virtual AIFormatPtr pop_format(const std::string& format_key,
                                   const AIFormatPtr& default_value = nullptr);
    virtual void set_format(const std::string& format_key, AIFormatPtr format_value);
    virtual AIFormatMap& get_formats() { return formats_; }
    virtual AIFormatMap get_formats(const std::string& prefix) const;
    virtual void set_formats(AIFormatMap formats);
    virtual std::string get_quant_scheme(const std::string& prefix = "",
                                         const AIFormat* in_fmt = nullptr,
                                         const AIFormat* out_fmt = nullptr,
                                         const AIFormat* wgt_fmt = nullptr) const;
    virtual std::string get_formats_signature(bool c_formats) const;
    virtual std::vector<int> get_independent_formats_idx(Direction direction) const = 0;
    std::vector<int> _no_independent_formats(Direction direction) const;
    std::vector<int> _all_independent_formats(Direction direction) const;
    virtual bool inputs_are_format_independent() const;
    virtual bool outputs_are_format_independent() const;
    virtual bool is_format_independent() const;
    virtual bool can_requantize() const { return false; }

    // ---- shapes ----
    // The stored list of one direction (INPUT or OUTPUT) in one view (none: the default
    // view); WEIGHT is refused: use get_weight_shapes. Open (null) entries of a non-empty list
    // are first filled, in the store, from the tensors of the layer's graph: an input from
    // its tensor's shape for (this layer, port), an output from its tensor's input shape.
    virtual ShapeList& get_shapes(Direction direction,
                                  std::optional<Implementation> implementation = std::nullopt);
    const ShapeList& get_shapes(Direction direction,
                                std::optional<Implementation> implementation = std::nullopt) const;
    virtual WeightShapes& get_weight_shapes(std::optional<Implementation> implementation = std::nullopt);
    const WeightShapes& get_weight_shapes(
        std::optional<Implementation> implementation = std::nullopt) const;
    LayerShapes& get_all_shapes() { return shapes_; }
    virtual const std::optional<ValueArrays>& get_input_values() const { return input_values_; }
    // Replaces the shapes of one direction in one view (none: the default view).
    virtual void set_shapes(ShapeList shapes, Direction direction,
                            std::optional<Implementation> implementation = std::nullopt);
    virtual void set_weight_shapes(WeightShapes shapes,
                                   std::optional<Implementation> implementation = std::nullopt);
    virtual void set_shapes(LayerShapes shapes) { shapes_ = std::move(shapes); }

    // ---- ONNX-exporter shapes ----
    virtual void compute_in_onnx_exporter_shape(AIGraph* _1, const std::string& onnx_ch_pos,
                                                bool apply_broadcast = false);
    virtual void compute_out_onnx_exporter_shape(AIGraph* _1, const std::string& onnx_ch_pos);
    virtual void compute_weight_onnx_exporter_shape(AIGraph* _1, const std::string& onnx_ch_pos);

    // ---- constant values and shape reset ----
    virtual void set_input_values(std::optional<ValueArrays> input_values) {
        input_values_ = std::move(input_values);
    }
    virtual void reset_shapes();

    // ---- merged layers, names, extra formats ----
    // Refuses a merge that would make the merged-layer lists cyclic.
    virtual void add_merged_layer(const AILayerPtr& layer, const std::vector<std::string>& attributes);
    virtual void remove_merged_layer(const AILayerPtr& layer);
    virtual std::vector<AILayerPtr>& get_merged_layers() { return optimized_; }
    // The ids of the model nodes the layer stands for: its own (held before any merge, which
    // gives it the merged layer's), then those of the layers merged into it, each once.
    virtual std::vector<std::int64_t> get_original_ids() const;
    virtual std::vector<std::string> get_merged_types() const;
    virtual const std::string& get_name() const { return name_; }
    virtual void set_name(std::string name) { name_ = std::move(name); }
    virtual std::vector<std::string>& get_corresponding_name() { return corresponding_name_; }
    virtual void set_corresponding_name(std::vector<std::string> name) {
        corresponding_name_ = std::move(name);
    }
    virtual void append_corresponding_name(const std::vector<std::string>& names);
    virtual std::vector<AIFormatPtr>& get_opt_formats() { return opt_formats_; }
    virtual void add_opt_format(const AIFormatPtr& fmt);
    virtual void remove_opt_format(const AIFormatPtr& fmt);

    // ---- identity, order, graph position, constant outputs ----
    virtual void set_original_id(std::optional<std::int64_t> original_id) { original_id_ = original_id; }
    virtual std::vector<AILayerPtr> get_bad_inputs(AIGraph* _graph) const { return {}; }
    virtual Value get_value() const { return Value(); }
    virtual std::optional<std::int64_t> get_lite_graph_tag() const { return lite_tag_; }
    virtual void set_lite_graph_tag(std::optional<std::int64_t> tag) { lite_tag_ = tag; }
    virtual std::optional<std::int64_t> get_order() const { return order_; }
    virtual void set_order(std::optional<std::int64_t> order) { order_ = order; }
    virtual bool to_be_removed(AIGraph* _graph) const { return false; }
    virtual std::optional<std::int64_t> get_original_id() const { return original_id_; }
    virtual const std::optional<std::string>& get_original_layer_type() const {
        return original_layer_type_;
    }
    virtual void set_output_values(std::optional<ValueArrays> output_values) {
        output_values_ = std::move(output_values);
    }
    virtual const std::optional<ValueArrays>& get_output_values() const { return output_values_; }
    virtual int get_output_tensors_number() const { return 1; }
    virtual ElementsPadding get_extra_elements_padding(AIGraph* _graph, int _input_tensor_index) const {
        return ElementsPadding();
    }

    // ---- parameters, sub-graph, type, wrapped layer ----
    // The layer's parameters, or the wrapped layer's when that one has some; every record
    // must hold "values" (AssertionError "{} is not well formed").
    virtual const ParamList& get_params() const;
    virtual bool has_params() const;
    // Removes the given records (by identity); none: all.
    virtual void remove_params(const std::optional<ParamList>& params = std::nullopt);
    // Each record must hold "values" and no "shape".
    virtual void set_params(ParamList params);
    virtual const ValueMapPtr& get_subgraph() const { return subgraph_; }
    virtual void set_subgraph(ValueMapPtr subgraph) { subgraph_ = std::move(subgraph); }
    virtual AILayerType get_type_enum() const { return layer_type_; }
    // The display name of the type.
    virtual std::string get_type() const;
    virtual const AILayerPtr& get_wrapped_layer() const { return wrapped_layer_; }
    virtual bool has_wrapped_layer() const { return wrapped_layer_ != nullptr; }
    virtual void set_wrapped_layer(const AILayerPtr& wrapped_layer);

    // ---- complexity ----
    // {N_MACC: macc[, LAYER_NAME: name][, LAYER_ID: id]}; none without a count.
    virtual std::optional<ValueMap> _to_complexity(std::optional<std::int64_t> layer_macc,
                                                   std::optional<std::string> layer_name = std::nullopt,
                                                   std::optional<std::int64_t> layer_id = std::nullopt) const;
    virtual std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes,
                                                    const ShapeList& out_shapes) = 0;
    virtual std::optional<ValueMap> get_complexity(const ShapeList& in_shapes,
                                                   const ShapeList& out_shapes);

    // ---- weights and bias ----
    // Adds the parameters the C kernel needs and the model did not give; true when the layer
    // changed.
    virtual bool add_missing_parameters() { return false; }
    virtual void resize_weights(Context* _context);
    virtual bool build_weight_tensors(AILayerFactory* nuboveth, AIGraph& graph);
    virtual std::size_t _get_bias_index() const;
    virtual void _add_zero_bias(std::optional<std::int64_t> bias_size = std::nullopt);
    virtual void resize_bias(AIGraph* _graph);

    // ---- transposes ----
    virtual bool is_reshape_like_transpose(AIGraph* _graph) const { return false; }
    virtual bool to_add_transpose_layer(int index) const;
    // Whether an output holding a width and no height has its width beside the channels, so that
    // channel-first data moves the two (an unpacked height); the base rule asks for a height.
    virtual bool width_beside_channels() const { return false; }
    virtual AIGraph* add_input_transpose(AIGraph* graph, AILayerFactory* _1) { return graph; }

    // ---- serialisation and text form ----
    // Export record: {"name", "type", "in_shapes", "out_shapes" (shape records of the default
    // view), "id"}.
    virtual CConf to_ir() const;
    virtual std::string str() const { return name_; }

    // ---- C parameter rendering ----
    // One text per (name, value) pair: `expression` formatted with the two ("{}" places).
    virtual std::vector<std::string> _render_params(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& values,
                                                    const std::string& expression) const;
    virtual std::vector<std::string> _render_scalar(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& values) const;
    virtual std::pair<std::vector<std::string>, std::vector<CConf>> _build_param_array(
        const std::string& layer_name, const std::string& param_name, const ParamList& params,
        const AIFormat* fmt = nullptr) const;
    virtual std::vector<std::string> _render_shape_2d(
        const std::vector<std::string>& names,
        const std::vector<std::pair<std::int64_t, std::int64_t>>& values) const;
    virtual std::vector<std::string> _render_shape_4d(const std::vector<std::string>& names,
                                                      const std::vector<ShapeValues>& values) const;
    virtual std::vector<std::string> _render_shape_nd(const std::vector<std::string>& names,
                                                      const std::vector<ShapeValues>& values,
                                                      int num_dims) const;
    // (W, H) from the H and W sizes of a shape.
    virtual std::pair<std::int64_t, std::int64_t> _to_shape_2d(const AIShape& shape) const;
    // (W, H) from an attribute keyed by exactly the two axes W and H; a sequence reversed.
    std::pair<std::int64_t, std::int64_t> _to_shape_2d(const std::map<AIShapeMap, std::int64_t>& shape) const;
    std::vector<std::int64_t> _to_shape_2d(const std::vector<std::int64_t>& shape) const;
    // The values of the spatial axes present, in the shape type's axis order.
    static std::vector<std::int64_t> _to_tuple(const std::map<AIShapeMap, std::int64_t>& values);
    // (H first, W first, H second, W second) from pairs under H and W; absent axes count 0, 0.
    static std::array<std::int64_t, 4> _to_size4_tuple(
        const std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>>& values);

    // ---- shape computation and constant folding ----
    virtual void absorb_constant_inputs(const ShapeList& _input_shapes,
                                        const std::optional<ValueArrays>& _input_values);
    struct ComputedShapes {
        ShapeList input_shapes;
        ShapeList output_shapes;
        std::optional<ValueArrays> output_values;
    };
    virtual ComputedShapes compute_shapes(AIGraph* _graph, const ShapeList& _input_shapes,
                                          const std::optional<ValueArrays>& _input_values) = 0;
    virtual std::optional<ValueArrays> compute_out_values(const ShapeList& _input_shapes,
                                                          const std::optional<ValueArrays>& _input_values,
                                                          const ShapeList& _out_shapes);
    virtual std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* _2,
                                                     OnnxChannelPositions& is_onnx_ch_last_layers,
                                                     std::int64_t layer_idx);
    // ---- ONNX export (has_onnx_corresponding_layer: below) ----
    // The output value infos, initialisers and nodes of this layer; `tensors` (the names of
    // its input tensors) is extended in place with the initialiser names. Base:
    // NotImplementedError "ONNX export of <class> <layer>".
    virtual OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                                const std::vector<AILayerPtr>& _inputs, bool _5, bool _6);
    static bool _shapes_need_shift_batch(const ShapeList& shapes, bool all_same = true);

    // ---- C activation shapes and channel position ----
    virtual void _set_c_activation_shapes();
    virtual void switch_channel_c_activation_shapes(std::optional<Direction> direction = std::nullopt);
    virtual bool can_switch_channel_position(bool _to_first,
                                             std::optional<Direction> _direction = std::nullopt) const {
        return false;
    }

    // ---- ONNX correspondence, W axis, QKeras ----
    // Whether the layer has an ONNX counterpart, whether it has a quantised one, and the base
    // name of its output tensor; base answer: none.
    virtual std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const {
        return {false, false, ""};
    }
    virtual bool can_w_be_added() const { return false; }
    virtual void _add_w_dimension_activations();
    virtual void add_w_dimension();
    virtual std::string get_qkeras_declaration() const;

    // ---- formats ----
    virtual AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false);

    // ---- class record ----
    // The record of the layer's class (see layer/layer_class_info.hpp): its class-level
    // operations and its rewrites by pass kind. Every registered class returns its own;
    // AILayer's holds the base answers and the base rewrites.
    // A registered class writes CORVANE_LAYER_CLASS_RECORD() instead of declaring these two.
    static const LayerClassInfo class_record;
    virtual const LayerClassInfo& class_info() const { return class_record; }

    // ---- parameter names and float forcing ----
    virtual std::vector<std::string> _get_param_names() const = 0;
    // The layer's own parameter names, then those of the layers merged into it.
    virtual std::vector<std::string> get_param_names() const;
    virtual ValueMap get_attributes_as_param() const { return {}; }
    virtual bool is_force_float() const { return force_float_; }
    void set_force_float(bool force_float) { force_float_ = force_float; }
    // Every C-view input, output and parameter format becomes float32.
    // Sets the generated-code formats and shapes from the model ones; a class without its own
    // check refuses (NotImplementedError naming the class), so no layer reaches C unchecked.
    virtual void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context);
    virtual void set_all_float();
    // Every input, output and parameter format is copied to its C-view key.
    virtual void _keep_original_formats();

    // ---- C rendering ----
    virtual std::vector<std::string> get_c_functions() const = 0;
    virtual std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(
        const CConf& l_caps) = 0;
    virtual CConf _render_layer(AIGraph* _graph, AILayer& layer, const CConf* layer_node = nullptr);
    virtual void render_layer(CConf& conf, AIGraph& graph, CConf& tensor_chain);
    virtual CConf render_layer_lite(AIGraph& graph, CConf& conf, AILayer* wrapper);
    // render_layer_lite with the description's lookups made through `index` (null: scanned).
    CConf render_layer_lite_indexed(AIGraph& graph, CConf& conf, AILayer* wrapper, struct LiteRenderIndex* index);
    virtual void _render_subgraph(CConf& _conf);
    virtual void render_subgraph(CConf& conf);

    // ---- conversion predicates ----
    virtual bool is_compressible() const { return false; }
    virtual bool is_vovenex() const { return false; }
    virtual bool is_quantize() const { return false; }
    virtual bool is_dequantize() const { return false; }
    virtual bool is_requantize() const { return false; }
    virtual bool is_placeholder() const { return false; }
    virtual bool is_placeholder_of_unused_input(const Value& _) const { return false; }

    // ---- integer scheme ----
    // "S"/"U" for signed/unsigned, then "A" when a zero point differs from 0, else "S".
    virtual std::string _get_integer_scheme_from_fmt(const AIFormat& fmt) const;
    virtual std::optional<std::string> _get_integer_scheme() const;

    // ---- tensors ----
    virtual void update_tensor_chain(CConf& layer_conf) {}
    virtual bool is_passthrough() const { return false; }
    virtual std::set<std::string> get_json_input_layers() const { return {}; }
    // The lower-cased type text, used for "TYPE_NAME" in new layer names.
    virtual std::string get_type_name() const;
    virtual std::map<int, AITensorPtr> build_tensor(std::int64_t allocate_inputs,
                                                    std::int64_t allocate_outputs,
                                                    const Value& _outputs,
                                                    const Value& tensor_out_shapes);
    // The same with the consumers' shapes of each output (entry 0 is used by the base).
    virtual std::map<int, AITensorPtr> build_tensor(std::int64_t allocate_inputs, std::int64_t allocate_outputs, const Value& _outputs, const std::vector<ViewShapes>& tensor_out_shapes);
    virtual bool input_can_be_removed(const std::vector<int>& _input_index) const { return false; }

    // ---- dump and equivalence ----
    virtual void _dump_attribute(const std::string& attribute) const;
    virtual bool _is_equivalent(const AILayer& _other) const { return false; }
    virtual void dump() const;
    // The element counts of both views agree on every connected port of `direction`
    // (`successors`: the layers fed, for the output direction).
    virtual void _check_shapes_consistency(Direction direction, const std::vector<AILayerPtr>& successors = {}) const;

    // ---- documentation names (class-level) ----
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);
    static std::string get_short_name(const OperatorDescriptor& op_desc);

    Implementation get_default_implementation() const { return default_implementation_; }

private:
    // The batch-of-one test of can_be_optimized.
    bool needs_batch_one();
    // Refuses by name a layer whose output has a batch above one (NotImplementedError).
    void refuse_output_batch_above_one() const;
    // The "alpha" treatment of update_formats, run on the neighbour being merged.
    void _merge_alpha_to_c(const AIFormatPtr& fmt_v, const AIFormatPtr& c_fmt);
    void set_c_implementation_checked(const CImplementation& implementation);
    void set_logger_walk(Logger* logger, std::vector<const AILayer*>& seen);
    std::string type_text() const;

    ValueMapPtr attributes_;
    ApiType internal_api_ = ApiType::LEGACY;
    CImplementation c_implementation_ = CImplementations::NONE;
    std::vector<std::string> corresponding_name_;
    CustomLayersInformation* custom_layers_info_ = nullptr;
    Implementation default_implementation_ = Implementation::DL;
    bool force_float_ = false;
    AIFormatMap formats_;
    AIGraph* graph_ = nullptr;
    std::optional<ValueArrays> input_values_;
    AILayerType layer_type_;
    std::optional<std::int64_t> lite_tag_;
    std::string name_;
    std::vector<AIFormatPtr> opt_formats_;
    ValueMap optional_attributes_;
    std::vector<AILayerPtr> optimized_;
    std::vector<std::pair<const AILayer*, std::optional<std::int64_t>>> merged_saved_ids_;
    std::optional<std::int64_t> original_id_;
    std::optional<std::string> original_layer_type_;
    std::optional<std::int64_t> order_;
    std::optional<ValueArrays> output_values_;
    ParamList params_;
    LayerShapes shapes_;
    Stash stash_;
    ValueMapPtr subgraph_;
    std::optional<bool> use_overlay_;
    AILayerPtr wrapped_layer_;

    Context* context_ = nullptr;
    Solution* solution_ = nullptr;
    bool construction_finished_ = false;
};

// Creates a layer of class T and finishes its construction.
template <typename T, typename... Args>
std::shared_ptr<T> make_layer(Args&&... args) {
    auto layer = std::make_shared<T>(std::forward<Args>(args)...);
    layer->finish_construction();
    return layer;
}

// The `construct` hook of a class record: `.construct = &construct_layer<Conv2D>`. The class
// must return its own record from `class_info()`.
template <typename T>
AILayerPtr construct_layer(AILayerDescription description) {
    static_assert(std::is_same_v<decltype(&T::class_info), const LayerClassInfo& (T::*)() const>,
                  "a registered layer class overrides class_info() to return its own record");
    return make_layer<T>(std::move(description));
}

std::string to_string(const AILayer& layer);

}  // namespace corvane
