// Base of the passes that render the IR into the network description: the array record and the
// tensor record of c_conf (layout in c_conf_layout.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIArray;
class AITensor;
class AIShape;

class Renderer : public AIPass {
public:
    using json = nlohmann::ordered_json;

    explicit Renderer(AIPassType pass_type) : AIPass(pass_type) {}

    // A new array record for one array of `tensor`. "c_id" numbers the arrays in the order this
    // renderer first meets them (the same array keeps its number). AssertionError naming the
    // array when it has no format.
    json _render_array(const AIArray& array, const AITensor& tensor, const AIShape& c_in_shape,
                       std::optional<int> data_alignment);
    // A new tensor record {"name", "shape", "tensor_type"}.
    json _render_tensor(const std::string& name, const AIShape& shape, const AITensor& tensor);

protected:

private:
    std::map<std::string, std::int64_t> c_ids_;
};

// The parameter record of an array as c_conf holds it: null when the array has none, else
// {"data": binary or null, "lut": binary or [], "bits"}.
nlohmann::ordered_json render_params_record(const AIArray& array);
// The quantisation record of an array, or false when its format is no quantised integer.
nlohmann::ordered_json render_intq_record(const AIArray& array);

}  // namespace corvane
