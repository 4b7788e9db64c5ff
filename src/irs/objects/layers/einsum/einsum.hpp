// Einsum (ONNX): a contraction of two 3-D or 4-D operands written as an equation ("bhqd,bhkd->bhqk").
// An ellipsis and an implicit output are written out at the import (the layer's "equation" is
// the explicit form, "onnx_equation" the model's text); one operand imports as the layers it
// amounts to: a Transpose (every letter kept), a sum over the letters the output drops (a
// Reduce), or both, after the diagonal of each repeated letter (Transpose, Reshape, a Slice
// stepping n+1 over the merged n*n axis). Of two operands, one that repeats a letter or sums a
// letter of its own gets those layers first; the product left is element-wise (one term), a
// broadcast Mul (nothing summed: each operand transposed and reshaped to the output's axes) or
// this layer (a side with no letter of its own given one of size one); letters after the first
// axis that travel together in every term are merged by Reshapes (five axes to four) and the
// output split back. Two operands with no letter of every term (a product of matrices, a sum over
// several letters, a matrix by a vector) are each reshaped to one matrix behind a stack of one,
// then this layer.
// A constant operand (an initializer) read by the Einsum alone is laid out in the product's
// order by the rewrite (a new constant holding its values transposed); a
// second operand of two letters (a dense kernel) is one matrix for the whole stack (three-letter
// terms); two operands of one term and shape are an element-wise product, then the one-operand
// layers.
// The accepted form is a batched matrix product: every operand and the output have the same
// count of letters, three or four, no letter repeats within a term, the letters of both operands and the output
// (the stack, the first of them leading every term) keep equal sizes, each operand has exactly
// one letter of its own that the output keeps (the rows of the first, the columns of the second)
// and the two share exactly one letter the output drops (the sum). Anything else is refused,
// naming the equation.
//
// The RADORIX rewrite makes it a transpose of each operand into (stack, rows, sum) and (stack,
// sum, columns), one stacked matrix product of the two, and a transpose of
// the product into the output's order (a transpose that keeps the order is left out). A matrix
// shared by the stack given at run time is first reshaped to a stack of ones, which the product
// broadcasts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

// An equation of the accepted form, its terms with blanks removed.
struct EinsumEquation {
    std::string a, b, out;
    std::string stack;     // the letters of all three terms, in the output's order
    char rows = 0, columns = 0, sum = 0;
    bool shared_matrix = false;  // `b` is the sum and the columns alone: one matrix for the whole stack
    // A model batch above one that the first operand holds and the second, of a batch of one, is
    // broadcast over: that letter (in the output right behind the lead letters), 0 when none.
    // It leads the first operand's stack; the matrix product broadcasts the second over it.
    char broadcast = 0;
    // An operand's term led by another letter than the output's: the transposes move the model's
    // batch axis (a data axis once the batch of one is in front).
    bool batch_letter_moved = false;

    // The layouts the product reads and gives: (stack, rows, sum), (stack, sum, columns) and
    // (stack, rows, columns), a broadcast letter right behind the lead letters of the first
    // operand and of the product.
    std::string a_order() const;
    std::string b_order() const;
    std::string product_order() const;
    std::size_t lead = 0;

    // NotImplementedError "Einsum <name>: equation '<shown>' ..." for any other form (`shown`:
    // the model's own text, `equation` when empty). `lead`: letters put in front of every term
    // for a model batch above one made a data axis (each term then has that many more).
    static EinsumEquation parse(const std::string& equation, const std::string& layer_name,
                                const std::string& shown = "", std::size_t lead = 0);
    // The equation with blanks removed, each ellipsis replaced by capital letters the equation
    // does not use (as many as its operand's rank exceeds its letters; every ellipsis of one
    // count) and an implicit output written out (the ellipsis letters, then the letters seen
    // once, in ASCII order). NotImplementedError for an ellipsis over an operand of unknown rank
    // or ellipses of different counts; InvalidModelError for an ellipsis that cannot stand.
    static std::string explicit_form(const std::string& equation, const std::string& layer_name,
                                     const std::vector<std::optional<std::size_t>>& ranks);
    // The permutation of `term` that lays it out as `order` (both hold the same letters).
    static std::vector<std::int64_t> permutation(const std::string& term, const std::string& order);
};

class Einsum : public ComputationLayer {
public:
    explicit Einsum(AILayerDescription description);

    const std::string& equation() const;
    EinsumEquation parsed() const;

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // A model batch above one becomes a data axis behind a batch of one in every operand and the
    // output: a letter of its own for that batch of one goes in front of every term (attribute
    // "batch_letters"), the model's batch letter then names the data axis, a stack letter like
    // any other. NotImplementedError naming the layer when only some operands carry such a batch.
    bool _optimize_add_batch_one() override;
    // A constant operand stays an input: the rewrite reads it in place.
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override;
    // The output's sizes by its letters, on the first input's axes. InvalidModelError naming the
    // layer when a letter has two sizes or an operand's rank differs from its term.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // No kernel: the rewrite replaces the layer; reaching C is NotImplementedError.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- RADORIX (einsum_rewrite.cpp) ----
    static LayerRewrite::CheckFunction can_split_einsum;
    // Plans and creates every layer first; the graph changes only once all of them stand.
    static LayerRewrite::ApplyFunction split_einsum;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
