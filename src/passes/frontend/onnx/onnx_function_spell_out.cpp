/*
 * Replaces ONNX operators that a formula defines (losses, activations, value tests, one-hot,
 * normalisations) with small groups of simpler nodes that compute it. One pass over the old node
 * list drops a node, emits its replacement or keeps it as it was, while the new nodes and
 * constants gather in a single OnnxSpellOut that also supplies fresh names. A replacement writes
 * the original output names, so the readers of those tensors need no change. Element types and
 * shapes from OnnxTensorTypes decide whether a form is built. Who reads which tensor is worked out
 * before the pass, because the graph's node list is rebuilt while it runs.
 */
#include "passes/frontend/onnx/onnx_function_spell_out.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

namespace corvane {

namespace {

// The pointer leads into the node itself, so it is good only while that node lives. Null means the
// attribute was left out, which callers treat differently from one that is present with value 0.
const onnx::AttributeProto* function_attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// A value that is present wins even when it is 0; the fallback covers absence only, so each caller
// passes the operator's default.
float function_float_attribute(const onnx::NodeProto& node, const char* name, float fallback) {
    const onnx::AttributeProto* a = function_attribute(node, name);
    return a ? a->f() : fallback;
}

// These are the two types integer_constant can write: INT64 into int64_data, the other into
// int32_data. Widening this test means extending that lambda and the class table of OneHot too.
bool integer_class_type(std::int32_t e) { return e == onnx::TensorProto::INT64 || e == onnx::TensorProto::INT32; }

}  // namespace

// With training_layers set, SoftmaxCrossEntropyLoss nodes stay whole; the other operators are
// treated the same either way. A form that no branch accepts is normally kept as a node for later
// stages. Exceptions are thrown for an invalid reduction, for OneHot with a bad or non-constant
// depth or values, and for a BatchNormalization training form below opset 14 that cannot be built.
void spell_out_function_operators(OnnxModel& model, bool training_layers) {
    static const std::set<std::string> kOperators = {"NegativeLogLikelihoodLoss", "SoftmaxCrossEntropyLoss", "Celu",
                                                     "Shrink", "MeanVarianceNormalization", "IsInf", "IsNaN",
                                                     "OneHot",
                                                     "BatchNormalization"};
    // Leaves early, before the type lookup and the rewriter are set up, when no node could
    // qualify. For BatchNormalization the test is deliberately wider than training_form: a
    // training_mode of 0 passes here and the node is then kept in the main loop. An operator of
    // the same name in another domain does not count.
    bool any = false;
    for (const auto& n : model.proto().graph().node())
        any = any || (OnnxModel::domain_of(n).empty() && kOperators.contains(n.op_type()) &&
                      (n.op_type() != "BatchNormalization" || function_attribute(n, "training_mode") ||
                       n.output_size() > 1));
    if (!any) return;
    const auto opset_it = model.opsets().find("");
    // Without an entry for the default domain the opset is 0, so every version test below takes
    // its oldest form, such as axes written as attributes.
    const std::int64_t opset = opset_it == model.opsets().end() ? 0 : opset_it->second;
    // BatchNormalization's training form: training_mode 1 from opset 14; before it, from opset 7
    // (the older sets' is_test is read on the way to set 7), any output after Y asks for it.
    auto training_form = [&](const onnx::NodeProto& n) {
        if (opset >= 14) {
            const onnx::AttributeProto* a = function_attribute(n, "training_mode");
            return a && a->i() != 0;
        }
        return n.output_size() > 1;
    };

    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    // The type has to be set beside the value, since ONNX readers go by the attribute's type field
    // to know which member holds it.
    auto set_int = [](onnx::NodeProto* n, const char* name, std::int64_t v) {
        onnx::AttributeProto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(v);
    };
    // Of shape (1), as the function bodies write their constants.
    auto float_scalar = [&](float v, const std::string& base) {
        // Each call adds a new initialiser under a fresh name, so two calls with the same base
        // give two tensors. The one-element shape broadcasts against an operand of one or more
        // axes without changing its shape.
        onnx::TensorProto t;
        t.set_name(out.fresh(base));
        t.set_data_type(onnx::TensorProto::FLOAT);
        t.add_dims(1);
        t.add_float_data(v);
        out.added.push_back(t);
        return t.name();
    };
    // A one-element tensor of an integer element type.
    auto integer_constant = [&](std::int32_t elem, std::int64_t v, const std::string& base) {
        // The element type must equal that of the tensor it meets, as Equal, Where, Less and Add
        // take operands of one type. For INT32 the value is narrowed, so callers must pass one
        // that fits: 4294967296 would become 0 and match a real class.
        onnx::TensorProto t;
        t.set_name(out.fresh(base));
        t.set_data_type(elem);
        t.add_dims(1);
        if (elem == onnx::TensorProto::INT64) t.add_int64_data(v);
        else t.add_int32_data(static_cast<std::int32_t>(v));
        out.added.push_back(t);
        return t.name();
    };
    auto int64_list = [&](const std::vector<std::int64_t>& v, const std::string& base) {
        onnx::TensorProto t;
        t.set_name(out.fresh(base));
        t.set_data_type(onnx::TensorProto::INT64);
        t.add_dims(static_cast<std::int64_t>(v.size()));
        for (std::int64_t e : v) t.add_int64_data(e);
        out.added.push_back(t);
        return t.name();
    };
    // A node reading `axes`: an input from opset `from`, an attribute before it; no axes at all
    // for a reduction over every axis.
    auto with_axes = [&](const std::string& op, const std::string& x, const std::vector<std::int64_t>& axes,
                         std::int64_t from, const std::string& base, const std::string& output = {}) {
        // The form follows the opset at which the operator moved its axes from attribute to input.
        // At opset 15, for instance, ReduceSum (from 13) gets an INT64 initialiser while
        // ReduceMean (from 18) still gets an attribute. Writing both, or the wrong one, gives a
        // node that is invalid for the model's opset.
        std::vector<std::string> in = {x};
        if (!axes.empty() && opset >= from) in.push_back(int64_list(axes, base + "_axes"));
        onnx::NodeProto* n = out.add_node(op, in, base, output);
        if (!axes.empty() && opset < from) {
            onnx::AttributeProto* a = n->add_attribute();
            a->set_name("axes");
            a->set_type(onnx::AttributeProto::INTS);
            for (std::int64_t e : axes) a->add_ints(e);
        }
        return n;
    };
    auto reduce = [&](const std::string& op, const std::string& x, const std::vector<std::int64_t>& axes,
                      bool keepdims, const std::string& base, const std::string& output = {}) {
        // An empty axes list reaches the node as no axes at all, which reduces over everything;
        // with keepdims false that leaves a scalar, the shape of a reduced loss. Any reduction
        // other than ReduceSum is taken to switch at opset 18.
        onnx::NodeProto* n = with_axes(op, x, axes, op == "ReduceSum" ? 13 : 18, base, output);
        set_int(n, "keepdims", keepdims ? 1 : 0);
        return n->output(0);
    };

    // The loss of `x` (float log-probabilities, (N, C, d...)) at the classes of node's second
    // input, with its class weights and attributes, into `y`.
    auto likelihood_loss = [&](const onnx::NodeProto& node, const std::string& x, const std::string& y,
                               const std::string& base) {
        // Exactly one node must write y, and which one depends on the case. For "none" it is the
        // Squeeze when there are neither weights nor an ignored class, the Mul when there are
        // weights, and the Identity when only a class is ignored. For "sum" it is the ReduceSum,
        // and for "mean" the ReduceMean or the Div. Change one of these conditions and the others
        // must follow.
        const std::string& target = node.input(1);
        const std::int32_t target_type = types.elem_type(target);
        // An optional input may be missing or given as an empty name; both end up as the empty
        // string, which means no class weights from here on.
        const std::string weight = node.input_size() > 2 ? node.input(2) : std::string();
        std::string reduction = "mean";
        if (const onnx::AttributeProto* r = function_attribute(node, "reduction")) reduction = r->s();
        if (reduction != "none" && reduction != "mean" && reduction != "sum")
            throw InvalidModelError(fmt::format("{}: {} node '{}': reduction '{}' is not "
                                                "none, mean or sum", model.filename(), node.op_type(), base, reduction));
        const onnx::AttributeProto* ignore_index = function_attribute(node, "ignore_index");
        // The 0 is a mere placeholder that is not used when the attribute is absent, because
        // ignored is then false. An explicit ignore_index of 0 does mask class 0.
        const std::int64_t ignored_class = ignore_index ? ignore_index->i() : 0;
        // An int32 target never equals an ignore_index beyond its range: nothing is masked.
        const bool ignored = ignore_index && (target_type == onnx::TensorProto::INT64 ||
                                              (ignored_class >= std::numeric_limits<std::int32_t>::min() &&
                                               ignored_class <= std::numeric_limits<std::int32_t>::max()));
        // GatherElements needs indices of the same rank as the data, so targets (N, d...) become
        // (N, 1, d...). That axis stays until the Squeeze, and the mask built from these classes
        // has the same shape.
        std::string classes = with_axes("Unsqueeze", target, {1}, 13, base + "_target")->output(0);
        std::string mask;
        if (ignored) {
            // The mask must be taken before the ignored classes are replaced. An ignore_index such
            // as -100 or 255 may lie outside 0..C-1, so those places read class 0 to keep the
            // gather in range, and the mask later blanks what was picked there.
            mask = out.add_node("Equal", {classes, integer_constant(target_type, ignored_class, base + "_ignore_index")},
                            base + "_ignored")
                       ->output(0);
            classes = out.add_node("Where", {mask, integer_constant(target_type, 0, base + "_class_zero"), classes},
                               base + "_classes")
                          ->output(0);
        }
        // Picks x[n, class, d...] for each element. With log-probabilities [[-0.1, -2.4], [-1.6,
        // -0.2]] and targets [0, 1] it gives -0.1 and -0.2; negated, the losses are 0.1 and 0.2,
        // and their mean is 0.15.
        onnx::NodeProto* gather = out.add_node("GatherElements", {x, classes}, base + "_picked");
        set_int(gather, "axis", 1);
        std::string picked = gather->output(0);
        const std::string zero = ignored ? float_scalar(0.0f, base + "_zero") : std::string();
        if (ignored) picked = out.add_node("Where", {mask, zero, picked}, base + "_picked_kept")->output(0);
        std::string loss = out.add_node("Neg", {picked}, base + "_negated")->output(0);
        loss = with_axes("Squeeze", loss, {1}, 13, base + "_unweighted",
                         weight.empty() && !ignored && reduction == "none" ? y : std::string())
                   ->output(0);
        std::string weights;  // (N, d...): each element's weight, when the mean needs them
        if (!weight.empty()) {
            // The weights are looked up with the replaced classes, so the index is in range here
            // as well, and the mask then zeroes the weight of each ignored element. Skipping that
            // step would add the weight of class 0 to the mean's divisor.
            weights = out.add_node("Gather", {weight, classes}, base + "_class_weights")->output(0);
            if (ignored) weights = out.add_node("Where", {mask, zero, weights}, base + "_weights_kept")->output(0);
        } else if (ignored) {
            // Without class weights each element counts 1 and an ignored one 0, so the sum of this
            // tensor is the number of elements that the mean divides by.
            weights = out.add_node("Where", {mask, zero, float_scalar(1.0f, base + "_one")}, base + "_counted")
                          ->output(0);
        }
        // Only real class weights are multiplied in. A 1/0 count would change nothing, because the
        // ignored losses are zero already; it serves the divisor alone.
        if (!weights.empty()) {
            weights = with_axes("Squeeze", weights, {1}, 13, base + "_weights")->output(0);
            if (!weight.empty())
                loss = out.add_node("Mul", {loss, weights}, base + "_weighted", reduction == "none" ? y : std::string())
                           ->output(0);
        }
        // A weighted mean divides by the sum of the weights, not by the element count. Losses 0.1
        // and 0.2 with weights 1 and 3 become 0.1 and 0.6, and 0.7 / 4 gives 0.175. With no
        // weights and no ignored class, a plain ReduceMean is the same thing.
        if (reduction == "none" && weight.empty() && ignored)
            out.add_node("Identity", {loss}, base + "_loss", y);
        else if (reduction == "sum")
            reduce("ReduceSum", loss, {}, false, base + "_sum", y);
        else if (reduction == "mean" && weights.empty())
            reduce("ReduceMean", loss, {}, false, base + "_mean", y);
        else if (reduction == "mean")
            out.add_node("Div",
                     {reduce("ReduceSum", loss, {}, false, base + "_sum"),
                      reduce("ReduceSum", weights, {}, false, base + "_weight_sum")},
                     base + "_mean", y);
    };

    // Tensors a node or the graph's outputs read.
    std::set<std::string> read;
    // Used by the BatchNormalization branch to tell whether an optional output matters. Graph
    // outputs count as read even if no node takes them.
    for (const auto& n : model.graph().node())
        for (const std::string& i : n.input()) read.insert(i);
    for (const auto& o : model.graph().output()) read.insert(o.name());

    // torch's nan_to_num tests its float32 values for infinity in double (a Cast to DOUBLE in front
    // of each IsInf). The widening keeps every value, infinities and NaN among them, so a test reads
    // the float32 values instead; a Cast that only such tests read goes.
    auto tests_value = [](const onnx::NodeProto& n) {
        // Must stay at least as strict as the IsNaN and IsInf branches below. A Cast is dropped on
        // the promise that every test reading it gets replaced; were such a test kept instead, it
        // would still name the tensor that has gone.
        return OnnxModel::domain_of(n).empty() && (n.op_type() == "IsInf" || n.op_type() == "IsNaN") &&
               n.input_size() >= 1 && n.output_size() == 1 && !n.output(0).empty();
    };
    std::map<std::string, std::string> widened;  // a Cast's double output -> its float32 input
    // Only a Cast from FLOAT to DOUBLE qualifies. A double that comes from anywhere else has no
    // float32 source to test, so an IsInf or IsNaN on it is kept.
    for (const auto& n : model.graph().node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Cast" && n.input_size() == 1 && n.output_size() == 1 &&
            !n.output(0).empty() && types.elem_type(n.input(0)) == onnx::TensorProto::FLOAT) {
            const onnx::AttributeProto* to = function_attribute(n, "to");
            if (to && to->i() == onnx::TensorProto::DOUBLE) widened.emplace(n.output(0), n.input(0));
        }
    std::set<std::string> widened_for_tests_only;
    // A Cast may go only if it is not a graph output and each read of it is the first input of a
    // test. One other reader keeps it, though the tests still switch to the float32 source. A Cast
    // that nobody reads is left alone, which is what tested is for.
    for (const auto& [cast_out, _] : widened) {
        bool only_tests = std::none_of(model.graph().output().begin(), model.graph().output().end(),
                                       [&](const onnx::ValueInfoProto& o) { return o.name() == cast_out; });
        bool tested = false;
        for (const auto& n : model.graph().node())
            for (const std::string& i : n.input())
                if (i == cast_out) {
                    const bool test = tests_value(n) && n.input(0) == cast_out;
                    only_tests = only_tests && test;
                    tested = tested || test;
                }
        if (only_tests && tested) widened_for_tests_only.insert(cast_out);
    }

    // Every old node leaves this loop by one way: dropped, replaced with changed set, kept, or
    // reported by an exception. A branch that emits nodes has to end in continue, or the keep at
    // the bottom would add a second writer of the same output.
    for (const onnx::NodeProto& node : out.old) {
        const std::string& type = node.op_type();
        // Nothing is left reading this output, because the tests take their input name from the
        // widened map instead.
        if (OnnxModel::domain_of(node).empty() && type == "Cast" && node.output_size() == 1 &&
            widened_for_tests_only.contains(node.output(0))) {
            out.changed = true;
            continue;
        }
        // Nodes without a first input or a first output are kept, so the branches below can read
        // input(0) and output(0) unchecked. Further inputs and outputs are checked by each branch.
        if (!OnnxModel::domain_of(node).empty() || !kOperators.contains(type) || node.input_size() < 1 ||
            node.input(0).empty() || node.output_size() < 1 || node.output(0).empty()) {
            out.keep(node);
            continue;
        }
        // Base only seeds readable names and appears in messages. It need not be unique, since
        // names made from it pass through the fresh-name step.
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        const auto narrowed = tests_value(node) ? widened.find(node.input(0)) : widened.end();
        // From here on x may differ from node.input(0): for a test behind a widening Cast it is
        // the float32 source, which is what makes is_float true for it.
        const std::string& x = narrowed != widened.end() ? narrowed->second : node.input(0);
        const std::string& y = node.output(0);
        const bool is_float = types.elem_type(x) == onnx::TensorProto::FLOAT;

        if (type == "NegativeLogLikelihoodLoss" && node.input_size() >= 2 && !node.input(1).empty() &&
            node.output_size() == 1 && is_float && integer_class_type(types.elem_type(node.input(1)))) {
            likelihood_loss(node, x, y, base);
            out.changed = true;
            continue;
        }

        // The log-probabilities along axis 1, then their loss; the second output, when asked
        // for, is those log-probabilities. LogSoftmax reads one axis from opset 13; before it, it
        // flattens the axes from 1 on, so only a two-axis input is spelt out there.
        if (type == "SoftmaxCrossEntropyLoss" && !training_layers && node.input_size() >= 2 &&
            !node.input(1).empty() && node.output_size() <= 2 && is_float &&
            integer_class_type(types.elem_type(node.input(1))) &&
            (opset >= 13 || (types.dims(x) && types.dims(x)->size() == 2))) {
            // The node writes the second output directly when one is named; otherwise its result
            // gets a fresh name. On a two-axis input, flattening from axis 1 changes nothing, so
            // the older LogSoftmax gives the same values there.
            onnx::NodeProto* log_softmax = out.add_node("LogSoftmax", {x}, base + "_log_prob",
                                                        node.output_size() == 2 ? node.output(1) : std::string());
            set_int(log_softmax, "axis", 1);
            likelihood_loss(node, log_softmax->output(0), y, base);
            out.changed = true;
            continue;
        }

        if (type == "Celu" && is_float && node.output_size() == 1) {
            // Celu is alpha * Elu(x / alpha), with Elu's own alpha left at 1. For alpha 2 and x =
            // -2, Elu(-1) is about -0.632 and the result about -1.264; a positive x is divided and
            // multiplied back. At alpha 1 both scalings drop out.
            const float alpha = function_float_attribute(node, "alpha", 1.0f);
            if (alpha == 1.0f) {
                out.add_node("Elu", {x}, base + "_elu", y);
            } else {
                const std::string scaled = out.add_node("Div", {x, float_scalar(alpha, base + "_alpha")}, base + "_scaled")
                                               ->output(0);
                const std::string elu = out.add_node("Elu", {scaled}, base + "_elu")->output(0);
                out.add_node("Mul", {elu, float_scalar(alpha, base + "_alpha")}, base + "_celu", y);
            }
            out.changed = true;
            continue;
        }

        // Comparisons keep IEEE semantics in the generated code: a NaN is the one value unequal
        // to itself, and only an infinity equals one.
        if (type == "IsNaN" && is_float && node.output_size() == 1) {
            const std::string same = out.add_node("Equal", {x, x}, base + "_same")->output(0);
            out.add_node("Not", {same}, base + "_nan", y);
            out.changed = true;
            continue;
        }
        if (type == "IsInf" && is_float && node.output_size() == 1) {
            const onnx::AttributeProto* neg = function_attribute(node, "detect_negative");
            const onnx::AttributeProto* pos = function_attribute(node, "detect_positive");
            // Both attributes default to 1, so a missing one means that its sign is detected.
            const bool negative = !neg || neg->i() != 0;
            const bool positive = !pos || pos->i() != 0;
            const float inf = std::numeric_limits<float>::infinity();
            if (negative && positive) {
                // Abs folds both infinities into the positive one, so a single Equal finds either;
                // a NaN stays NaN and compares false.
                const std::string size = out.add_node("Abs", {x}, base + "_size")->output(0);
                out.add_node("Equal", {size, float_scalar(inf, base + "_inf")}, base + "_inf", y);
            } else if (negative || positive) {
                out.add_node("Equal", {x, float_scalar(positive ? inf : -inf, base + "_inf")}, base + "_inf", y);
            } else {
                // Neither sign asked for: nothing is below minus infinity, so every element is false.
                out.add_node("Less", {x, float_scalar(-inf, base + "_inf")}, base + "_inf", y);
            }
            out.changed = true;
            continue;
        }

        // A constant depth and values: each index compared with the classes 0..depth-1 laid along
        // the new axis, the comparison picking the off or on value. A negative index counts from
        // the end; one out of range matches no class (all off).
        if (type == "OneHot" && node.input_size() == 3 && node.output_size() == 1) {
            // torch writes the depth and values as Constant nodes; other exporters as initialisers.
            const onnx::TensorProto* depth_t = nullptr;
            // Both pointers lead into tensors held by the graph or by the old node list. A
            // Constant node is consulted only where no initialiser of that name was found.
            const onnx::TensorProto* values_t = nullptr;
            for (const auto& t : model.graph().initializer()) {
                if (t.name() == node.input(1)) depth_t = &t;
                if (t.name() == node.input(2)) values_t = &t;
            }
            for (const auto& n : out.old) {  // the old list: the graph's is being rebuilt
                if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Constant" || n.output_size() != 1) continue;
                for (const auto& a : n.attribute()) {
                    if (a.name() != "value" || !a.has_t()) continue;
                    if (!depth_t && n.output(0) == node.input(1)) depth_t = &a.t();
                    if (!values_t && n.output(0) == node.input(2)) values_t = &a.t();
                }
            }
            // If the constants are found but the rank of the indices is unknown, the node falls
            // through to the keep at the end: the position of the new axis and the shape of the
            // class table both need the rank.
            const auto in_dims = types.dims(x);
            if (depth_t && values_t && in_dims) {
                const NdArray depth_v = model.tensor_values(*depth_t, node.input(1));
                const NdArray values_v = model.tensor_values(*values_t, node.input(2));
                if (depth_v.size() != 1 || values_v.size() != 2)
                    throw InvalidModelError(fmt::format("{}: OneHot node '{}': its depth '{}' must hold one value and "
                                                        "its values '{}' two (off, on); they hold {} and {}",
                                                        model.filename(), base, node.input(1), node.input(2),
                                                        depth_v.size(), values_v.size()));
                const double depth_f = depth_v.get(0);
                // Written as a negated comparison so that a NaN depth is refused too. The upper
                // bound limits the class table built below, which holds one entry per class. A
                // depth of 2.7 passes and becomes 2.
                if (!(depth_f >= 1.0) || depth_f > 1e6)
                    throw InvalidModelError(fmt::format("{}: OneHot node '{}': depth {} is not a positive count",
                                                        model.filename(), base, depth_f));
                const auto depth = static_cast<std::int64_t>(depth_f);  // a non-integer depth is truncated
                // The axis counts in the output, which has one axis more than the indices. For
                // indices (2, 3) the rank is 3, axis -1 becomes 2 and the output is (2, 3, depth);
                // axis 1 gives (2, depth, 3).
                const auto rank = static_cast<std::int64_t>(in_dims->size()) + 1;
                std::int64_t axis = -1;
                if (const onnx::AttributeProto* a = function_attribute(node, "axis")) axis = a->i();
                if (axis < -rank || axis >= rank)
                    throw InvalidModelError(fmt::format("{}: OneHot node '{}': axis {} is out of range for an output "
                                                        "of {} axes", model.filename(), base, axis, rank));
                if (axis < 0) axis += rank;
                std::int32_t index_type = types.elem_type(x);
                std::string index = x;
                if (!integer_class_type(index_type)) {
                    // Other index types are truncated to int64.
                    onnx::NodeProto* c = out.add_node("Cast", {x}, base + "_index_int");
                    set_int(c, "to", onnx::TensorProto::INT64);
                    index = c->output(0);
                    index_type = onnx::TensorProto::INT64;
                }
                const std::string negative =
                    out.add_node("Less", {index, integer_constant(index_type, 0, base + "_zero")}, base + "_from_back")
                        ->output(0);
                const std::string wrapped =
                    out.add_node("Add", {index, integer_constant(index_type, depth, base + "_depth")}, base + "_wrapped")
                        ->output(0);
                // Only negative indices take the wrapped value. With depth 5, -2 becomes 3, while
                // -7 becomes -2 and 6 stays 6; neither of the last two equals a class, so their
                // rows are all off.
                index = out.add_node("Where", {negative, wrapped, index}, base + "_index")->output(0);
                const std::string column = with_axes("Unsqueeze", index, {axis}, 13, base + "_column")->output(0);
                onnx::TensorProto classes;
                classes.set_name(out.fresh(base + "_classes"));
                classes.set_data_type(index_type);
                classes.add_dims(depth);
                // Trailing ones line the classes up with the new axis when broadcasting. For
                // indices (2, 3) and axis 1, the column is (2, 1, 3) and the table (depth, 1), so
                // Equal yields (2, depth, 3).
                for (std::int64_t k = axis + 1; k < rank; ++k) classes.add_dims(1);
                for (std::int64_t k = 0; k < depth; ++k) {
                    if (index_type == onnx::TensorProto::INT64) classes.add_int64_data(k);
                    else classes.add_int32_data(static_cast<std::int32_t>(k));
                }
                out.added.push_back(classes);
                const std::string hit = out.add_node("Equal", {column, classes.name()}, base + "_hit")->output(0);
                // Gather needs integer indices, so the comparison becomes 0 or 1 and selects entry
                // 0 (off) or 1 (on) of the values. The output takes the element type of the values
                // without a cast.
                onnx::NodeProto* pick = out.add_node("Cast", {hit}, base + "_pick");
                set_int(pick, "to", onnx::TensorProto::INT64);
                onnx::NodeProto* gather = out.add_node("Gather", {node.input(2), pick->output(0)}, base + "_onehot", y);
                set_int(gather, "axis", 0);
                out.changed = true;
                continue;
            }
            const std::string& held = !depth_t ? node.input(1) : node.input(2);
            if (!depth_t || !values_t)
                throw NotImplementedError(fmt::format(
                    "{}: OneHot node '{}': its {} '{}' is not a constant (an initialiser or a Constant node); the depth sets the "
                    "output's shape, and only a constant depth and values are supported",
                    model.filename(), base, !depth_t ? "depth" : "values", held));
        }

        if (type == "Shrink" && is_float && node.output_size() == 1) {
            const float bias = function_float_attribute(node, "bias", 0.0f);
            const float lambd = function_float_attribute(node, "lambd", 0.5f);
            // Below -lambd the bias is added, above lambd it is subtracted, and in between the
            // result is 0. With lambd 0.5 and bias 0.2, -1 gives -0.8, 0.3 gives 0 and 1 gives
            // 0.8. Both bounds are strict, so x equal to lambd gives 0.
            const std::string below =
                out.add_node("Less", {x, float_scalar(-lambd, base + "_low")}, base + "_below")->output(0);
            const std::string above =
                out.add_node("Greater", {x, float_scalar(lambd, base + "_high")}, base + "_above")->output(0);
            const std::string b = float_scalar(bias, base + "_bias");
            const std::string raised = out.add_node("Add", {x, b}, base + "_raised")->output(0);
            const std::string lowered = out.add_node("Sub", {x, b}, base + "_lowered")->output(0);
            const std::string upper =
                out.add_node("Where", {above, lowered, float_scalar(0.0f, base + "_zero")}, base + "_upper")->output(0);
            // The lower test is the outer Where and so wins if both hold, which a negative lambd
            // makes possible.
            out.add_node("Where", {below, raised, upper}, base + "_shrunk", y);
            out.changed = true;
            continue;
        }

        // The training form normalises by the batch's own statistics (the mean and the biased
        // variance over every axis but the channels) and gives the running statistics moved
        // towards them by 1 - momentum: all fixed by the inputs, so element-wise nodes and means
        // compute them. torch writes it exporting a model in training mode.
        // Before opset 14 the saved mean and var (outputs 3 and 4) are the training kernel's own
        // intermediates: a model reading them is refused.
        if (type == "BatchNormalization" && training_form(node)) {
            // The channel count must be known and positive because it is written into constant
            // shapes below. The order of the tests matters: the size is checked before element 1
            // is read, and the loops index inputs only once there are known to be five.
            bool fits = is_float && node.input_size() == 5 && types.dims(x) && types.dims(x)->size() >= 2 &&
                        (*types.dims(x))[1] > 0;
            for (int k = 1; k <= 4 && fits; ++k) fits = !node.input(k).empty();
            for (int k = 3; k < node.output_size() && fits; ++k) fits = node.output(k).empty() || !read.contains(node.output(k));
            const onnx::AttributeProto* spatial = function_attribute(node, "spatial");
            // A spatial of 0 asks for statistics per element rather than per channel, which the
            // reductions below do not compute.
            const bool per_element = spatial && spatial->i() == 0;
            if (!fits || per_element) {
                // From opset 14 the layer refuses training_mode 1 by name; before it nothing else sees the form.
                if (opset < 14)
                    throw NotImplementedError(fmt::format(
                        "{}: BatchNormalization node '{}' of operator set {} has {} outputs, its training "
                        "form (normalised by the batch's own statistics); it is computed only for a float input of known "
                        "shape, statistics per channel, all five inputs given and the saved mean and var (outputs 3 and "
                        "4) unread",
                        model.filename(), base, opset, node.output_size()));
                out.keep(node);
                continue;
            }
            const std::vector<std::int64_t> dims = *types.dims(x);
            const std::int64_t channels = dims[1];
            {
                std::vector<std::int64_t> axes = {0};
                // For x of (8, 16, 4, 4) the axes are {0, 2, 3} and the column is (1, 16, 1, 1).
                // The means keep their reduced axes and so have that same shape, and scale and B,
                // given as [16], are reshaped to it to broadcast along axis 1.
                std::vector<std::int64_t> column(dims.size(), 1);
                column[1] = channels;
                for (std::int64_t k = 2; k < static_cast<std::int64_t>(dims.size()); ++k) axes.push_back(k);
                const float epsilon = function_float_attribute(node, "epsilon", 1e-5f);
                const float momentum = function_float_attribute(node, "momentum", 0.9f);
                const std::string column_shape = int64_list(column, base + "_channel_column");
                const std::string mean = reduce("ReduceMean", x, axes, true, base + "_batch_mean");
                const std::string centred = out.add_node("Sub", {x, mean}, base + "_centred")->output(0);
                const std::string squares = out.add_node("Mul", {centred, centred}, base + "_squares")->output(0);
                // The mean of the squared deviations divides by the full count, 8 * 4 * 4 = 128
                // per channel in that example, with no minus one. Epsilon is added to a separate
                // tensor, so the running variance below receives the plain value.
                const std::string variance = reduce("ReduceMean", squares, axes, true, base + "_batch_var");
                const std::string widened =
                    out.add_node("Add", {variance, float_scalar(epsilon, base + "_epsilon")}, base + "_var_eps")->output(0);
                const std::string deviation = out.add_node("Sqrt", {widened}, base + "_std")->output(0);
                const std::string normalised = out.add_node("Div", {centred, deviation}, base + "_normalised")->output(0);
                const std::string scale =
                    out.add_node("Reshape", {node.input(1), column_shape}, base + "_scale_column")->output(0);
                const std::string shift = out.add_node("Reshape", {node.input(2), column_shape}, base + "_b_column")->output(0);
                const std::string scaled = out.add_node("Mul", {normalised, scale}, base + "_scaled")->output(0);
                out.add_node("Add", {scaled, shift}, base + "_plus_b", y);
                // running = given * momentum + batch * (1 - momentum), of shape [C] as the given one.
                const std::string flat = int64_list({channels}, base + "_channels");
                // Output 1 pairs with input 3 (mean) and output 2 with input 4 (variance), hence k
                // + 2. With momentum 0.9, a given 1.0 and a batch value of 2.0 move to 0.9 + 0.2 =
                // 1.1. An output that nobody reads gets no nodes.
                for (int k : {1, 2}) {
                    if (node.output_size() <= k || node.output(k).empty() || !read.contains(node.output(k))) continue;
                    const std::string what = k == 1 ? "_mean" : "_var";
                    const std::string batch =
                        out.add_node("Reshape", {k == 1 ? mean : variance, flat}, base + "_batch" + what + "_flat")
                            ->output(0);
                    const std::string kept = out.add_node("Mul", {node.input(k + 2), float_scalar(momentum, base + "_momentum")},
                                                          base + "_kept" + what)
                                                 ->output(0);
                    const std::string moved =
                        out.add_node("Mul", {batch, float_scalar(1.0f - momentum, base + "_step")}, base + "_moved" + what)
                            ->output(0);
                    out.add_node("Add", {kept, moved}, base + "_running" + what, node.output(k));
                }
                out.changed = true;
                continue;
            }
        }

        if (type == "MeanVarianceNormalization" && is_float && node.output_size() == 1) {
            // The default axes leave out axis 1, so each channel of a four-axis input is
            // normalised by itself. An attribute replaces the whole list, and an empty one reduces
            // over every axis.
            std::vector<std::int64_t> axes = {0, 2, 3};
            if (const onnx::AttributeProto* a = function_attribute(node, "axes"))
                axes.assign(a->ints().begin(), a->ints().end());
            const std::string mean = reduce("ReduceMean", x, axes, true, base + "_mean");
            const std::string squares = out.add_node("Mul", {x, x}, base + "_squares")->output(0);
            const std::string mean_square = reduce("ReduceMean", squares, axes, true, base + "_mean_square");
            const std::string square_mean = out.add_node("Mul", {mean, mean}, base + "_square_mean")->output(0);
            // The variance is taken as the mean of squares minus the square of the mean. For
            // values 1 and 3 that is 5 - 4 = 1, so the result is about -1 and 1.
            const std::string variance = out.add_node("Sub", {mean_square, square_mean}, base + "_variance")->output(0);
            const std::string deviation = out.add_node("Sqrt", {variance}, base + "_deviation")->output(0);
            // The small constant is added after the root, unlike BatchNormalization's epsilon,
            // which goes inside it. It keeps the divisor from being zero where a channel is
            // constant: a deviation of 0 then gives 0 / 1e-9 = 0.
            const std::string kept = out.add_node("Add", {deviation, float_scalar(1e-9f, base + "_epsilon")}, base + "_kept")
                                         ->output(0);
            const std::string centred = out.add_node("Sub", {x, mean}, base + "_centred")->output(0);
            out.add_node("Div", {centred, kept}, base + "_normalised", y);
            out.changed = true;
            continue;
        }
        // Reached by operators outside the list and by listed ones whose type, inputs or outputs
        // no branch accepts, such as a double Celu or a BatchNormalization in inference form.
        out.keep(node);
    }
    out.finish();
}

}  // namespace corvane
