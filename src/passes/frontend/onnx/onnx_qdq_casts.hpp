// Casts that exporters put between a QuantizeLinear and what reads its codes (torch writes a
// Cast to the codes' own type after every QuantizeLinear) are taken out before the walk, so that
// the quantisation pairs meet as in a clean QDQ model.
#pragma once

namespace corvane {

class OnnxModel;

// For every Cast of the default domain whose input a QuantizeLinear gives: a cast to the codes'
// own element type is an identity, its readers read the codes; a cast to a wider integer type
// read only by DequantizeLinear nodes keeps every code, those read the codes with their own scale
// and a zero point of the codes' type. Any other cast of the codes (to float, to a narrower
// integer) stays for the walk, which refuses it by name. Types rescanned when a node changed.
void drop_casts_of_quantised_codes(OnnxModel& model);

}  // namespace corvane
