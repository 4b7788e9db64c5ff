// Casts that exporters put around QuantizeLinear and DequantizeLinear (torch writes a Cast to the
// codes' own type after every QuantizeLinear, and a bias's zero point as a Cast of a
// ConstantOfShape) are taken out before the walk, so that the quantisation pairs meet as in a
// clean QDQ model.
#pragma once

namespace corvane {

class OnnxModel;

// First, a ConstantOfShape of a constant shape, or a Cast of it or of a constant, read only as a
// QuantizeLinear / DequantizeLinear scale or zero point becomes a Constant. Then, for every Cast
// of the default domain that is no graph output: a cast to the type its input already has (the
// codes of a QuantizeLinear, the float of a DequantizeLinear, a graph input read only by
// QuantizeLinear) is an identity, its readers read its input; a cast of codes to a wider integer
// read only by DequantizeLinear nodes keeps every code, those read the codes with a zero point of
// their type. NotImplementedError naming the file and both nodes for any other cast of codes (to
// float, to a narrower type): the graph reads codes by their quantisation, not as numbers. Types
// rescanned when a node changed.
void drop_casts_of_quantised_codes(OnnxModel& model);

}  // namespace corvane
