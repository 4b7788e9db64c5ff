// The Keras custom-object hooks of the activation and element-wise layer classes.
#pragma once

#include <string>
#include <vector>

namespace corvane {

class CustomLayersInformation;
class Context;
class Logger;

// Keras 3 only: the operation classes under their class names ("relu6": the tool's function).
void nonlinearity_add_supported_keras_custom_objects(CustomLayersInformation* info, const std::string& h5_file,
                                                     bool is_keras_3, Context* context, Logger* logger);
// Not Keras 3: each user layer declared equivalent to one of the 19 TensorFlow operations is
// bound to the tool's Custom<activation> class of that operation.
void nonlinearity_add_equivalence_to_custom_objects(CustomLayersInformation* info, bool is_keras_3);
std::vector<std::string> nonlinearity_supported_tf_custom_layer();

void eltwise_add_supported_keras_custom_objects(CustomLayersInformation* info, const std::string& h5_file, bool is_keras_3,
                                                Context* context, Logger* logger);
void eltwise_add_equivalence_to_custom_objects(CustomLayersInformation* info, bool is_keras_3);
std::vector<std::string> eltwise_supported_tf_custom_layer();

}  // namespace corvane
