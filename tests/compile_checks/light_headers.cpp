// Must compile: the headers that most units read declare JSON values, the graph and the tensor
// by name only, so a change to those bodies does not rebuild every layer class and pass.
#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "passes/ai_pass.hpp"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a light header reads the full JSON library"
#endif

namespace corvane::compile_check {

template <typename T>
concept complete = requires { sizeof(T); };

static_assert(!complete<AIGraph>, "a light header reads ai_graph.hpp");
static_assert(!complete<AITensor>, "a light header reads ai_tensor.hpp");
static_assert(!complete<AIArray>, "a light header reads ai_array.hpp");
static_assert(complete<AILayerDescription> && complete<AILayer>);

}  // namespace corvane::compile_check
