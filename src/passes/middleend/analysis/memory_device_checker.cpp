#include "passes/middleend/analysis/memory_device_checker.hpp"

#include <optional>

#include <fmt/format.h>

#include "irs/allocation/heap_overlay.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// A positive whole figure of the device record, or none.
std::optional<std::int64_t> device_figure(const nlohmann::ordered_json& device, const char* key) {
    if (!device.is_object() || !device.contains(key)) return std::nullopt;
    const auto& v = device.at(key);
    if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) return std::nullopt;
    return v.get<std::int64_t>();
}

}  // namespace

void MemoryDeviceChecker::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
}

bool MemoryDeviceChecker::_has_to_be_executed() {
    auto skip = [this](const std::string& reason) {
        _logger->debug("Skipped: " + reason);
        return false;
    };
    if (_context == nullptr || !_context->has_device_info()) return skip("the run has no target device");
    const auto& device = _context->get_device_info().get_device();
    if (!device_figure(device, "ram_size") && !device_figure(device, "rom_size"))
        return skip(fmt::format("the device {} states no memory sizes", _context->get_device_info().get_target()));
    if (_solution == nullptr) return skip("the run has no solution");
    return true;
}

std::vector<MemoryDeviceChecker::PoolUse> MemoryDeviceChecker::_ram_pools() const {
    std::vector<PoolUse> pools;
    auto take = [&pools](const char* kind, const std::shared_ptr<HeapOverlay>& placement) {
        if (!placement) return;
        for (const PoolRecord& r : placement->get_allocations()) {
            if (r.base_address != "NULL" && !r.base_address.empty()) continue;
            if (r.max_size > 0) pools.push_back({kind, r.name, r.max_size});
        }
    };
    take("activations", _solution->get_allocation_state().first);
    take("states", _solution->get_states_allocation_state().first);
    return pools;
}

std::optional<std::int64_t> MemoryDeviceChecker::_weights_size() const {
    const auto& conf = _solution->get_c_config();
    const std::string key(labels::WEIGHTS);
    if (conf.contains(key) && conf.at(key).is_object() && conf.at(key).contains("size") &&
        conf.at(key).at("size").is_number_integer())
        return conf.at(key).at("size").get<std::int64_t>();
    return std::nullopt;
}

AIPassOutcome MemoryDeviceChecker::_exec() {
    const AIDeviceInfo& info = _context->get_device_info();
    const auto& device = info.get_device();
    const std::string target = info.get_target();
    std::vector<std::string> faults;

    if (const auto ram = device_figure(device, "ram_size")) {
        const std::vector<PoolUse> pools = _ram_pools();
        std::int64_t total = 0;
        std::string parts;
        for (const PoolUse& p : pools) {
            total += p.size;
            parts += fmt::format("{}{} pool \"{}\": {}", parts.empty() ? "" : ", ", p.kind, p.name, gu::size_to_str(p.size));
        }
        _logger->debug(fmt::format("RAM: {} B placed of {} B", total, *ram));
        if (total > *ram)
            faults.push_back(fmt::format("the pools placed in RAM need {} ({}) but the device {} has {} of RAM",
                                         gu::size_to_str(total), parts, target, gu::size_to_str(*ram)));
    }
    if (const auto rom = device_figure(device, "rom_size")) {
        if (const auto weights = _weights_size()) {
            _logger->debug(fmt::format("Flash: {} B of weights of {} B", *weights, *rom));
            if (*weights > *rom)
                faults.push_back(fmt::format("the weights pool \"{}\" needs {} but the device {} has {} of flash",
                                             std::string(labels::WEIGHTS), gu::size_to_str(*weights), target,
                                             gu::size_to_str(*rom)));
        }
    }
    if (faults.empty()) return AIPassOutcome::UNCHANGED;
    std::string text = "The model does not fit the device: " + faults.front();
    for (std::size_t i = 1; i < faults.size(); ++i) text += "; " + faults[i];
    // A validation on this machine runs the C where the device's memories do not bound it: it
    // goes on, and says what the device would refuse.
    const OptionValue mode = _context->get_option("validate.mode", OptionValue());
    if (_context->get_command() == Command::VALIDATE && mode.is_string() && mode.get<std::string>() == "HOST") {
        _logger->warning(text + " (validated on this machine all the same)");
        return AIPassOutcome::UNCHANGED;
    }
    throw UnfeasibleAllocation(text);
}

}  // namespace corvane
