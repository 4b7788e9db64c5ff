#include "passes/middleend/graph/formats_json.hpp"

#include "core/exceptions.hpp"

namespace corvane {

AIPassOutcome FormatsJsonImporter::_exec() { throw NotImplementedError("pass FormatsJsonImporter"); }

AIPassOutcome FormatsJsonPropagator::_exec() { throw NotImplementedError("pass FormatsJsonPropagator"); }

}  // namespace corvane
