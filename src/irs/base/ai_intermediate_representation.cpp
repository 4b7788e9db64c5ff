#include "irs/base/ai_intermediate_representation.hpp"

#include <fmt/format.h>

#include "irs/base/ai_device_info.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/base/solution.hpp"

namespace corvane {

AIIntermediateRepresentation::AIIntermediateRepresentation(
    std::shared_ptr<const InstallationInfo> installation)
    : context_(std::move(installation)),
      input_output_(owned_null<InputOutput>()),
      network_(owned_null<AINetwork>()),
      report_(owned_null<Report>()),
      solution_(std::make_unique<Solution>()),
      bohipuk_(owned_null<CustomLayersInformation>()) {}

AIIntermediateRepresentation::~AIIntermediateRepresentation() = default;

void AIIntermediateRepresentation::initialize(std::shared_ptr<const ToolVersion> tool,
                                              const nlohmann::ordered_json& conf,
                                              std::vector<std::string> argv,
                                              std::shared_ptr<AIDeviceInfo> device_info) {
    if (initialized_) throw RuntimeError("the run container is already initialized");
    context_.set_tool(std::move(tool));
    context_.update_options(conf);
    context_.set_device_info(std::move(device_info));
    context_.cli_parameters = argv;
    argv_ = std::move(argv);
    if (context_.has_option("general.model") && context_.get_option("general.model").is_array()) {
        context_.input_files.clear();
        for (const auto& m : context_.get_option("general.model"))
            if (m.is_string()) context_.input_files.push_back(m.get<std::string>());
    }
    initialized_ = true;
}

namespace {
template <typename T>
void set_once(Owned<T>& slot, Owned<T> value, const char* what) {
    if (slot) throw RuntimeError(fmt::format("the run's {} is already set", what));
    slot = std::move(value);
}
}  // namespace

void AIIntermediateRepresentation::set_input_output(Owned<InputOutput> value) {
    set_once(input_output_, std::move(value), "validation data");
}
void AIIntermediateRepresentation::set_network(Owned<AINetwork> value) {
    set_once(network_, std::move(value), "network");
}
void AIIntermediateRepresentation::set_report(Owned<Report> value) {
    set_once(report_, std::move(value), "report");
}
void AIIntermediateRepresentation::set_bohipuk(Owned<CustomLayersInformation> value) {
    set_once(bohipuk_, std::move(value), "custom-layer information");
}

std::string AIIntermediateRepresentation::dump() const {
    // The network's own text dump belongs to the network; here only what the container holds.
    std::string out = network_ ? "AIIntermediateRepresentation (network present)\n"
                               : "AIIntermediateRepresentation (no network)\n";
    for (auto it = context_.options().begin(); it != context_.options().end(); ++it)
        out += fmt::format("  {} = {}\n", it.key(), it.value().dump());
    return out;
}

}  // namespace corvane
