// The constant weight rows of the matrix products that read a vector: two passes give them the
// order in which the vector's buffer holds its elements, in place of a copy that reorders them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

class AIGraph;
class AILayer;

struct DenseRows {
    std::shared_ptr<AILayer> dense;
    std::size_t record;  // index of its "weights" record
    int axis;            // the axis of the rows in that record's array
};

// Every reader of `layer`'s output is a matrix product that reads it as its data input and holds
// constant weights of `rows` rows, each reader listed once; none when the output is a network
// output or a reader cannot take a new row order.
std::optional<std::vector<DenseRows>> dense_row_readers(const AIGraph& graph, const AILayer& layer, std::int64_t rows);

// Row p of the weights becomes the old row order[p].
void reorder_dense_rows(const DenseRows& rows, const std::vector<std::int64_t>& order);

}  // namespace corvane
