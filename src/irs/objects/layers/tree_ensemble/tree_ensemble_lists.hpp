// The names of the leaf-weight lists: target_* for the regressor, class_* for the classifier.
#pragma once

#include <string>

namespace corvane {

struct LeafNames {
    std::string ids, nodeids, treeids, weights;
};

inline const LeafNames kRegressorLeaves{"target_ids", "target_nodeids", "target_treeids", "target_weights"};
inline const LeafNames kClassifierLeaves{"class_ids", "class_nodeids", "class_treeids", "class_weights"};

}  // namespace corvane
