// At the end of a generate run for the microcontroller family with the relocatable option, turns
// the generated C model into a run-time loadable image through the relocatable generator and
// records the image's memory layout, footprint and files in the report.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "passes/backend/builds/c_app_builder.hpp"

namespace corvane {

class Logger;

// What builds the image: `build` gives the path of the linked image ("" when nothing was
// built), `post_process` the result {"report", "memory_footprint", "gen_files"} (null when
// nothing came of it).
class RelocatableImageGenerator {
public:
    virtual ~RelocatableImageGenerator() = default;
    virtual std::string build(const std::vector<std::string>& c_files) = 0;
    virtual nlohmann::ordered_json post_process(const std::string& elf_file) = 0;
    // Why the last step produced nothing, for the user.
    virtual std::string failure_reason() const { return "the generator produced nothing"; }
};

// Makes the generator from the pass logger, the options dictionary and the target's build options
// (null when the target has none).
using RelocatableGeneratorMaker = std::function<std::unique_ptr<RelocatableImageGenerator>(
    Logger* logger, const nlohmann::ordered_json& options, const nlohmann::ordered_json& build_options)>;

class RelocatableObjectBuilder final : public CAppBuilder {
public:
    RelocatableObjectBuilder() : CAppBuilder(AIPassType::ZASAVUR) {}
    static constexpr const char* kVersion = "1.1";

    // The generator the pass constructs; tests replace it (an empty maker restores the real one).
    static void set_generator_maker(RelocatableGeneratorMaker maker);

    // The options dictionary handed to the generator by the last execution.
    const nlohmann::ordered_json& generator_options() const { return options_dict_; }

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    const AIDeviceInfo* _dev_info = nullptr;
    nlohmann::ordered_json _options = "default";
    nlohmann::ordered_json options_dict_;
};

}  // namespace corvane
