// String parameters become indices into one sorted model string table (c_conf[DATA]
// "model_strings"), stored in the narrowest unsigned integer width of each array.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIArray;

class ParamsStringIndexer : public AIPass {
public:
    ParamsStringIndexer() : AIPass(AIPassType::SAHEGOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    std::optional<std::vector<std::shared_ptr<AIArray>>> _string_arrays;
};

}  // namespace corvane
