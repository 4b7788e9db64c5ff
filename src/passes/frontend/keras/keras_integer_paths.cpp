/*
 * Decides how layers that read integer tensors are handled: which ones only move elements, which
 * compute, in what integer type, and over what range of values. The decisions rest on the class
 * name, the recorded function name and the dtype text, and the functions keep no state between
 * calls beyond constant lookup tables. Dtype names are parsed into signedness and width, and
 * promotion works on that pair. A merge folds its operands' types left to right through the
 * promotion, then is accepted or refused with an exception that names the layer. Ranges are folded
 * in the same left-to-right way, in doubles, so that a result wider than its type shows up instead
 * of wrapping.
 */
#include "passes/frontend/keras/keras_integer_paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/exceptions.hpp"

namespace corvane {

bool keras_integer_mover(const KerasLayerNode& node) {
    static const std::set<std::string> movers = {"Flatten",    "Reshape",    "Permute",   "Dropout",
                                                 "Cropping1D", "Cropping2D", "Cropping3D"};
    if (movers.contains(node.class_name)) return true;
    // The tests run in this order because reading a missing key from a const json record is
    // undefined; a missing or non-text function simply means no.
    if (node.class_name != "TFOpLambda" || !node.config.contains("function") ||
        !node.config["function"].is_string())
        return false;
    // Slices arrive here too: the model walk renames SlicingOpLambda to TFOpLambda, and turns a
    // Lambda saved as transpose_v2 into the function "transpose".
    static const std::set<std::string> functions = {"__operators__.getitem", "reshape",
                                                    "transpose"};
    return functions.contains(node.config["function"].get<std::string>());
}

bool keras_integer_function(const KerasLayerNode& node) {
    if (node.class_name != "TFOpLambda" || !node.config.contains("function") ||
        !node.config["function"].is_string())
        return false;
    // Each name here needs an entry in the function table of keras_integer_operation, which looks
    // it up with at() and would throw without one.
    static const std::set<std::string> functions = {"__operators__.add", "math.add",
                                                    "math.subtract",     "math.multiply",
                                                    "math.maximum",      "math.minimum"};
    return functions.contains(node.config["function"].get<std::string>());
}

bool keras_integer_arithmetic_dtype(const std::string& dtype) {
    static const std::set<std::string> types = {"int8",  "int16",  "int32",
                                                "uint8", "uint16", "uint32"};
    return types.contains(dtype);
}

namespace {

// Signedness and width read from a dtype name. bool and the float types have no such kind, so
// callers get nullopt for them.
struct IntegerKind {
    bool is_signed;
    int bits;
};

std::optional<IntegerKind> integer_kind(const std::string& dtype) {
    static const std::set<std::string> names = {"int8",  "int16",  "int32",  "int64",
                                                "uint8", "uint16", "uint32", "uint64"};
    if (!names.contains(dtype)) return std::nullopt;
    const bool is_signed = dtype.front() == 'i';
    // The digits follow "int" (3 characters) or "uint" (4): "uint16" gives 16. The name check
    // above ensures that stoi finds a number.
    return IntegerKind{is_signed, std::stoi(dtype.substr(is_signed ? 3 : 4))};
}

}  // namespace

std::optional<std::string> keras3_integer_promotion(const std::string& a, const std::string& b) {
    const auto x = integer_kind(a), y = integer_kind(b);
    if (!x || !y) return std::nullopt;
    if (x->is_signed == y->is_signed)
        return fmt::format("{}int{}", x->is_signed ? "" : "u", std::max(x->bits, y->bits));
    // With mixed signs, u is the unsigned operand and s the signed one, whichever came first.
    // uint8 with int32 gives max(32, 16) = int32; uint32 with int8 gives max(8, 64) = int64;
    // uint64 needs 128 bits and has no result.
    const IntegerKind u = x->is_signed ? *y : *x, s = x->is_signed ? *x : *y;
    // A signed type twice the unsigned one's width holds it; none holds uint64.
    const int bits = std::max(s.bits, 2 * u.bits);
    if (bits > 64) return std::nullopt;
    return fmt::format("int{}", bits);
}

std::vector<std::string> keras3_merge_steps(const std::vector<std::string>& dtypes) {
    std::vector<std::string> steps;
    if (dtypes.empty()) return steps;
    std::string so_far = dtypes.front();
    // For uint8, int8, uint16 the steps are int16 (uint8 with int8), then int32 (int16 with
    // uint16). One dtype alone gives no steps.
    for (std::size_t k = 1; k < dtypes.size(); ++k) {
        const auto next = keras3_integer_promotion(so_far, dtypes[k]);
        // Steps already found are dropped, so a caller never sees a partial list.
        if (!next) return {};
        so_far = *next;
        steps.push_back(so_far);
    }
    return steps;
}

std::optional<std::string> keras_integer_constant_refusal(double value, const std::string& dtype) {
    const auto kind = integer_kind(dtype);
    if (!kind) return fmt::format("a constant with a {} tensor", dtype);
    // 2.0 passes and 2.5 does not. Infinity equals its own truncation, so it needs the separate
    // finite test.
    if (!std::isfinite(value) || std::trunc(value) != value)
        return fmt::format("TensorFlow cannot convert the number {} to the {} tensor's type", value, dtype);
    // For int8 the bounds are -128 and 127, for uint8 0 and 255; both ends are accepted.
    const double lo = kind->is_signed ? -std::ldexp(1.0, kind->bits - 1) : 0.0;
    const double hi = std::ldexp(1.0, kind->is_signed ? kind->bits - 1 : kind->bits) - 1.0;
    if (value < lo || value > hi)
        return fmt::format("{} is out of {}'s range (TensorFlow's conversion of it fails or keeps its low bits, by "
                           "the numpy release)",
                           value, dtype);
    return std::nullopt;
}

std::vector<std::string> keras_promoted_integer_merge(const KerasLayerNode& node, bool is_keras_3,
                                                      const std::map<std::string, std::string>& integer_tensors) {
    // Types in call order, repeats kept, since the promotion is done pairwise; constant operands
    // are skipped. The map is keyed by the producing layer's name and must hold every tensor
    // operand, or at() throws.
    std::vector<std::string> order;
    for (const KerasOperand& o : node.operands)
        if (o.tensor) order.push_back(integer_tensors.at(o.tensor->layer));
    const std::set<std::string> types(order.begin(), order.end());
    const std::string what =
        fmt::format("Keras layer '{}' ({}) of integers of {}", node.name, node.class_name, fmt::join(order, ", "));
    if (!node.further_calls.empty())
        throw NotImplementedError(fmt::format("{}: an integer merge called more than once is not imported", what));
    // This and the operand count are checked before the promotion: both cases would give empty
    // steps there and be reported as a promotion to float.
    if (types.contains("bool"))
        throw NotImplementedError(fmt::format("{}: a merge of bool tensors is not imported", what));
    if (order.size() < 2)
        throw NotImplementedError(fmt::format("{}: an integer merge of one tensor is not imported", what));
    // Operands of one type pass in either release, as promoting a type with itself returns it.
    if (types.size() > 1 && !is_keras_3)
        throw NotImplementedError(fmt::format(
            "{} in a Keras 2 model: TensorFlow's arithmetic takes operands of one type, so tf.keras 2 cannot build "
            "this merge",
            what));
    const std::vector<std::string> steps = keras3_merge_steps(order);
    if (steps.empty())
        throw NotImplementedError(fmt::format("{}: Keras 3 promotes them to a float, which is not imported", what));
    // A promotion never narrows, so the last step is the widest and checking it covers the earlier
    // ones. uint32 with int32 ends in int64 and is refused here.
    const std::string& type = steps.back();
    if (!keras_integer_arithmetic_dtype(type))
        throw NotImplementedError(fmt::format(
            "{}: Keras computes them in {}{}; 64-bit integer arithmetic is not imported (held in 32 bits, a result "
            "would wrap at 2^32)",
            what, type,
            types.size() > 1 && type == "int64" ? " (with the TensorFlow backend; in int32 with the others)" : ""));
    return steps;
}

IntegerRange keras_held_integer_range(const std::string& dtype) {
    const auto kind = integer_kind(dtype);
    // A dtype without an integer kind, bool included, gets the empty-width range 0 to 0 rather
    // than an error.
    if (!kind) return {0.0, 0.0};
    const int bits = std::min(kind->bits, 32);
    if (!kind->is_signed) return {0.0, std::ldexp(1.0, bits) - 1.0};
    return {-std::ldexp(1.0, bits - 1), std::ldexp(1.0, bits - 1) - 1.0};
}

IntegerRange keras_integer_result_range(const std::string& operation, const std::vector<IntegerRange>& ranges) {
    // The list must not be empty. A single range comes back unchanged, whatever the operation.
    IntegerRange r = ranges.front();
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        const IntegerRange& b = ranges[k];
        if (operation == "add") {
            r = {r.first + b.first, r.second + b.second};
        } else if (operation == "sub") {
            // The smallest difference takes the largest subtrahend: two uint8 operands give 0 -
            // 255 = -255 up to 255 - 0 = 255.
            r = {r.first - b.second, r.second - b.first};
        } else if (operation == "mul") {
            // With negative bounds either extreme can come from any pair of ends, so all four
            // products are compared: int8 times int8 spans -16256 (-128 * 127) to 16384 (-128 *
            // -128).
            const double c[] = {r.first * b.first, r.first * b.second, r.second * b.first, r.second * b.second};
            r = {*std::min_element(std::begin(c), std::end(c)), *std::max_element(std::begin(c), std::end(c))};
        } else if (operation == "max") {
            r = {std::max(r.first, b.first), std::max(r.second, b.second)};
        } else if (operation == "min") {
            r = {std::min(r.first, b.first), std::min(r.second, b.second)};
        } else {
            // Concatenation, and any operation name not matched above, takes the smallest range
            // covering both operands.
            r = {std::min(r.first, b.first), std::max(r.second, b.second)};
        }
    }
    return r;
}

std::string keras_integer_operation(const KerasLayerNode& node) {
    static const std::map<std::string, std::string> classes = {
        {"Add", "add"}, {"Subtract", "sub"}, {"Multiply", "mul"}, {"Maximum", "max"}, {"Minimum", "min"},
        {"Concatenate", "concat"}};
    static const std::map<std::string, std::string> functions = {
        {"__operators__.add", "add"}, {"math.add", "add"},     {"math.subtract", "sub"},
        {"math.multiply", "mul"},     {"math.maximum", "max"}, {"math.minimum", "min"}};
    if (const auto c = classes.find(node.class_name); c != classes.end()) return c->second;
    // The at() lookup finds its key because keras_integer_function accepts only names that this
    // table lists; extend both together.
    if (keras_integer_function(node)) return functions.at(node.config["function"].get<std::string>());
    return {};
}

}  // namespace corvane
