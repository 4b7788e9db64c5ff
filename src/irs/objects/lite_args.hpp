// The argument language of lite kernel calls, and its evaluation into C argument texts.
//
// A lite kernel record lists each argument of the call as an expression that says where the
// value comes from and with which C type it is passed:
//
//   t.in[0].ptr.type(const s8)              data pointer of input 0, as `const ai_i8*`
//   t.out[0].shape[h|w].prod.type(const u32) product of the H and W sizes of output 0
//   t.weight[0].fmt.scale[].type(const f32 []) every scale of weight 0, as a static array
//   t.scratch[0].bytesize                    size in bytes of scratch buffer 0
//   t.in[0].stride[ch].type(const u32)       element stride of the channel axis of input 0
//   l.attr[pad][W][0].type(const s32)        layer attribute "pad", item W, item 0
//   l.attr[stride][1].default(1).type(const u16)  ... 1 when the item is absent
//   l.attr[params].type(const f32[]).cast(handle) attribute as a static array, passed as handle
//   v.eval(AI_HANDLE_PTR(NULL))              literal C text
//   v.shifts.eval(2, 0, 7).type(const u8 [])  a named constant array of the layer
//   t.in[0].shape[ch].cast                   converted to the C type of the structure field
//
// The text is tokenised (names, dots, bracketed and parenthesised groups), parsed into a
// `LiteExpression` and evaluated against a `LiteBinding`, the small view of one layer that the
// evaluator needs (its tensors by kind and index, its attributes). Values are checked against
// the C type they are passed as: a size that does not fit, a float passed as an integer, a
// text that is not a C identifier, a pointer passed as a number are refused with the
// expression and the layer named, never written as wrong C.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "irs/objects/ai_shape.hpp"
#include "core/value.hpp"

namespace corvane {

enum class LiteTensorKind { IN, OUT, WEIGHT, SCRATCH };
// "in", "out", "weight", "scratch".
std::string_view lite_tensor_kind_name(LiteTensorKind kind);

// One tensor of a layer as the lite call sees it.
struct LiteTensor {
    std::string name;
    // C text of the address of the tensor's data ("graph->activations[0] + 64").
    std::string pointer;
    // The shape in the generated code's view.
    AIShape shape;
    std::vector<double> scale;
    std::vector<double> zero;
    std::optional<std::int64_t> byte_size;
    // Element C type of the data ("ai_i8"), for writers that declare the buffer.
    std::string c_type;
};

// What the evaluator reads of a layer.
class LiteBinding {
public:
    virtual ~LiteBinding() = default;
    virtual std::string layer_name() const = 0;
    // Null when the layer has no such tensor.
    virtual const LiteTensor* tensor(LiteTensorKind kind, std::size_t index) const = 0;
    // None when the layer has no such attribute.
    virtual std::optional<Value> attribute(const std::string& name) const = 0;
};

// A binding held in plain members: for tests and for callers that gather the tensors first.
class SimpleLiteBinding : public LiteBinding {
public:
    std::string name;
    std::vector<LiteTensor> in, out, weight, scratch;
    ValueMap attributes;

    std::string layer_name() const override { return name; }
    const LiteTensor* tensor(LiteTensorKind kind, std::size_t index) const override;
    std::optional<Value> attribute(const std::string& attr) const override;
};

// A C type as the expressions write it: "const f32 []", "u16", "handle", "const f32*".
struct LiteCType {
    bool is_const = false;
    std::string word;  // u8, s8, u16, s16, u32, s32, u64, s64, f32, s1, handle, size, ...
    bool is_array = false;
    int pointer_depth = 0;

    // The run-time library's name of the element type ("ai_i8").
    std::string c_name() const;
    // The whole type as C text: "const ai_float*", "ai_u16" (a top-level const of a scalar
    // is dropped: a cast to it means the same).
    std::string c_text() const;
    bool is_integer() const;
    bool is_float() const { return word == "f32"; }
    bool is_handle() const { return word == "handle"; }
};
// ValueError for an unknown word or a malformed type.
LiteCType parse_lite_ctype(std::string_view text);

struct LiteExpression {
    enum class Root { TENSOR, ATTRIBUTE, VALUE };
    enum class Field { PTR, SHAPE, STRIDE, SCALE, ZERO, BYTESIZE };

    std::string text;
    Root root = Root::VALUE;
    // tensor
    LiteTensorKind kind = LiteTensorKind::IN;
    std::size_t index = 0;
    Field field = Field::PTR;
    std::vector<AIShapeMap> axes;
    bool prod = false;
    std::optional<std::size_t> item;  // scale/zero item; none: all of them
    // attribute
    std::string attribute;
    std::vector<std::string> selectors;
    std::optional<std::string> default_text;
    // value
    std::optional<std::string> value_name;
    std::string value_text;
    // suffixes, applied in this order
    std::optional<LiteCType> type;
    std::optional<LiteCType> cast;
    bool field_cast = false;  // bare ".cast": the C type of the structure field
};
// ValueError naming the expression and what was expected where.
LiteExpression parse_lite_expression(std::string_view text);

// A static array the call needs, declared before it.
struct LiteDeclaration {
    std::string name;
    LiteCType type;  // element type (is_array set)
    std::vector<std::string> values;
    // "static const ai_u8 conv1_shifts[3] = {2, 0, 7};"
    std::string text() const;
};

struct LiteArgument {
    std::string text;
    std::optional<LiteDeclaration> declaration;
};

// Evaluates the argument expressions of one layer. Declared arrays get names made from the
// layer name, unique within the renderer.
class LiteArgRenderer {
public:
    // The binding is read at every render: it must outlive the renderer.
    explicit LiteArgRenderer(const LiteBinding& binding);
    LiteArgRenderer(const LiteBinding&&) = delete;

    // `field_type` is the C type of the structure field the value fills (for a bare ".cast").
    LiteArgument render(std::string_view expression,
                        const std::optional<std::string>& field_type = std::nullopt);
    LiteArgument render(const LiteExpression& expression,
                        const std::optional<std::string>& field_type = std::nullopt);

private:
    std::string declaration_name(const LiteExpression& e);

    const LiteBinding& binding_;
    std::set<std::string> used_names_;
};

// The layer name as a C identifier (other characters become '_', a leading digit gets '_').
std::string lite_c_identifier(std::string_view name);

class AILayer;
// The lite kernels apply no activation: a layer with merged activations is computed by one only
// where its int8 output range clamps as each activation would (a relu onto a zero point of -128,
// a bounded relu or a clip whose bounds cover the representable range).
bool lite_kernel_covers_merged_activations(const AILayer& layer);

}  // namespace corvane
