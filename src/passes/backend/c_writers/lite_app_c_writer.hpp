// For a validate run: the mock-up main application around the generated network
// ("<name>_main.c") and the validation inputs as C data ("<name>_inputs.c" / ".h").
#pragma once

#include <string>
#include <vector>

#include "passes/backend/c_writers/c_writer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class LiteAppCWriter final : public CWriter {
public:
    LiteAppCWriter() : CWriter(AIPassType::MADENUM) {}
    static constexpr const char* kDescription = "Generate c file implementing the lite graph functions";

    // The C initialiser lines of one batch: at most four values a line separated by ", ", the
    // first line indented by two spaces, no comma after the last value.
    static std::vector<std::string> values_to_lines(const std::vector<std::string>& values);
    // The C text of every element of `batch` in row-major order (see value_text).
    static std::vector<std::string> batch_texts(const NdArray& batch);
    // One element: floats as the shortest text that reads back to the same double (NAN,
    // INFINITY and -INFINITY for the non-finite ones, so the file compiles), integers in
    // decimal, booleans as true / false (the inputs file includes
    // <stdbool.h>).
    static std::string float_text(double value);
    // The C element type of the initialiser of an input ("ai_float", "ai_i8", ...; "ai_u32" for
    // packed one-bit words).
    static std::string c_type_of(DType dtype);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
