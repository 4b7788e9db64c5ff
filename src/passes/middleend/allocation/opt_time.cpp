#include "passes/middleend/allocation/opt_time.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"
#include "passes/middleend/allocation/allocator.hpp"
#include "passes/layer_rewrites.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

bool is_overlay_kind(AIPassType kind) {
    return kind == AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY || kind == AIPassType::OPT_ALLOW_POINTWISE_OVERLAY ||
           kind == AIPassType::OPT_ALLOW_CONV2D_OVERLAY;
}

std::string entry_text(const std::pair<BufferAllocation, bool>& entry) {
    return fmt::format("({}, {})", entry.first.str(), entry.second ? "True" : "False");
}

// Bytes of one sample of `shape` in the format of port `io_id` of `layer`: the layer's own
// sizing when it is a computation layer, else the same rule on its formats.
std::int64_t io_byte_size(const AILayer& layer, const std::string& io_id, const AIShape& shape) {
    if (const auto* c = dynamic_cast<const ComputationLayer*>(&layer)) return c->get_io_byte_size(io_id, &shape);
    const std::string key = layer.has_format("c_" + io_id) ? "c_" + io_id : io_id;
    const AIFormatPtr& fmt = layer.get_format(key);
    return shape.get_padded_sample_size(fmt.get(), true);
}

// Sizes of an integer-list attribute.
PaddingLayer::Sizes sizes_of(const Value& v, const std::string& what, const std::string& layer) {
    if (!v.is_list()) throw ValueError(fmt::format("attribute {} of {} is not a list: {}", what, layer, v.repr()));
    PaddingLayer::Sizes out;
    for (const Value& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

// The step between a window's taps (a "dilation" axis map, H then W); one where the layer has none.
PaddingLayer::Sizes tap_steps(const AILayer& layer) {
    const Value d = layer.get_attribute("dilation", Value());
    if (!d.is_map()) return {1, 1};
    PaddingLayer::Sizes out;
    for (const char* axis : {"H", "W"}) out.push_back(d.as_map().contains(axis) ? d.as_map().at(axis).as_int() : 1);
    return out;
}

// Names of the arrays a layer holds in the schedule: its outputs, then its scratch buffers.
std::vector<std::string> own_arrays(const AIGraph& graph, const AILayer& layer) {
    std::vector<std::string> names;
    for (const auto& t : graph.get_successor_tensors(&layer))
        if (t->get_type() == AITensor::TYPES::ACTIVATIONS)
            for (const auto& a : t->get_arrays()) names.push_back(a->get_name());
    for (const auto& t : layer.get_scratch_tensors(const_cast<AIGraph&>(graph)))
        for (const auto& a : t->get_arrays()) names.push_back(a->get_name());
    return names;
}

std::vector<std::string> output_arrays(const AIGraph& graph, const AILayer& layer) {
    std::vector<std::string> names;
    for (const auto& t : graph.get_successor_tensors(&layer))
        if (t->get_type() == AITensor::TYPES::ACTIVATIONS)
            for (const auto& a : t->get_arrays()) names.push_back(a->get_name());
    return names;
}

// A file-name part from a layer name: path separators and other characters that could lead
// the file out of its folder become '_'.
std::string file_name_part(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '_' || ch == '-' || ch == '.';
        out.push_back(safe ? ch : '_');
    }
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out;
}

// The placement's debug lines go to the pass's logger; none when it drops them, since the
// placement formats its lines only for a logger it has, once for every offset it tries.
AllocLogger placement_logger(Logger* logger) {
    if (logger == nullptr || !logger->is_enabled_for(LogLevel::DEBUG)) return {};
    return [logger](const std::string& m) { logger->debug(m); };
}

// The bytes a placement takes: the sum of its records' "max_size".
std::int64_t allocation_size(const Context* context, const HeapOverlay& placement) {
    (void)context;
    // Without the records' slots: this runs once a candidate, and each slot is a named copy.
    return placement.allocated_size();
}

// The placement of one modelled schedule, made apart from the pass's own allocator.
struct ParallelEffect {
    std::optional<std::int64_t> size;
    std::shared_ptr<HeapOverlay> placement;
    std::exception_ptr error;
    bool within_enough = false;  // the search stopped at a placement within the bytes asked
};

// Placements of `schedules`, each made by an allocator of its own (placements share records
// between copies, so no two threads share one) on up to eight threads. Each result is what the
// pass's own allocator gives for the schedule; they are read once the threads have ended.
// With `enough`, a placement only has to show whether it takes at most that many bytes: a search
// that proves it stops there (its size is then within `enough`, maybe above the best one's).
// Such a placement is not kept (no caller stores it: the step kept is placed again in full), nor
// any placement when `keep` is false: each is freed on the thread that made it.
std::vector<ParallelEffect> parallel_placements(const Context& context, const MemoryOptions& memory,
                                                const std::optional<std::vector<PoolOptions>>& pools,
                                                const std::vector<const Schedule*>& schedules,
                                                std::optional<std::int64_t> enough = std::nullopt,
                                                bool keep = true,
                                                const std::shared_ptr<const BeamResume>& resume = nullptr) {
    std::vector<ParallelEffect> out(schedules.size());
    // Allocators and their starting pools are made here, on one thread: they read the options.
    std::vector<std::unique_ptr<HeapOverlayAllocator>> allocators;
    std::vector<AllocationStart> starts;
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        allocators.push_back(std::make_unique<HeapOverlayAllocator>(&memory, memory.overlay, AllocLogger{}));
        allocators.back()->enough = enough;
        allocators.back()->resume = resume;
        allocators.back()->within_size_only = true;  // only the size of a placement within `enough` is read
        starts.push_back(allocation_init_for_target(*allocators.back(), memory, memory.allocate_activations, pools, {}));
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < schedules.size(); i = next++) {
            ParallelEffect& effect = out[i];
            try {
                auto [placement, found] = allocators[i]->allocation_try(starts[i], *schedules[i]);
                if (found) {
                    effect.size = allocation_size(&context, *placement);
                    effect.within_enough = allocators[i]->last_report().within_enough;
                    if (keep && !effect.within_enough) effect.placement = std::move(placement);
                }
                // The starting pools share their records with the placement.
                placement.reset();
                starts[i].pools.clear();
            } catch (...) {
                effect.error = std::current_exception();
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), schedules.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return out;
}

// What stage 1 reads of one candidate's modelled schedule: whether there is one, whether it
// differs from the initial schedule, and the size of its placement when it does.
struct CandidateEffect {
    bool modelled = false;
    bool unchanged = false;
    ParallelEffect effect;
};

// Candidates modelled and placed at a time: enough to keep every thread busy, few enough that
// their schedules (each a copy of the whole schedule) need not all be held at once.
constexpr std::size_t effects_batch = 64;

}  // namespace

std::string OptimizationCandidate::str() const {
    return fmt::format("{}-{}-{}", optimization, value, layer ? layer->get_name() : std::string("None"));
}

OptTime::OptTime()
    : AIOptimizationPass(AIPassType::KAVOMOTH, "OptTime", true,
                         AIOptimizationSettings{
                             .optional = true,
                             .topological_sort = true,
                             .suitable_objectives = std::vector<OptimizationObjective>{
                                 OptimizationObjective::ACTIVATION_MEMORY, OptimizationObjective::TRADE_OFF}}) {}

void OptTime::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIOptimizationPass::_initialize(ai_intermediate_representation);
    _memory = MemoryOptions::from(*_context);
    _heap_overlay_allocator =
        std::make_unique<HeapOverlayAllocator>(&_memory, _memory.overlay, placement_logger(_logger));
    _pools = target_memory_pools(*_context);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
    if (_layer_factory == nullptr) _layer_factory = &AILayerFactory::standard();
}

bool OptTime::_has_to_be_executed() {
    if (_context->has_device_info() &&
        _context->get_device_info().get_target_family() == AIDeviceInfo::TARGET_FAMILY::YORTH)
        return false;
    if (!AIOptimizationPass::_has_to_be_executed()) return false;
    // Without a placement in force there is no baseline to weigh against.
    if (!_graph || _solution == nullptr || !_solution->has_allocation_state()) return false;
    std::string text = _memory.profile.value_or("");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    if (text == "SPEED" && _graph->get_layers().size() > 100) return false;
    return true;
}

std::int64_t OptTime::_compute_inference_gain(const OptimizationCandidate& optimization) const {
    AILayer& layer = *optimization.layer;
    const ShapeList in = layer.get_shapes(Direction::INPUT);
    const ShapeList out = layer.get_shapes(Direction::OUTPUT);
    const std::optional<ValueMap> complexity = layer.get_complexity(in, out);
    // A layer without a count gains nothing that could be weighed.
    if (!complexity || !complexity->contains(std::string(labels::N_MACC))) return 0;
    const Value& macc = complexity->at(std::string(labels::N_MACC));
    return macc.is_none() ? 0 : macc.as_int();
}

std::pair<std::optional<std::int64_t>, std::shared_ptr<HeapOverlay>> OptTime::_compute_optimization_effect(
    const Schedule& schedule, const OptimizationCandidate& optimization) {
    Logger* logger = _logger;
    const AllocationStart start =
        allocation_init_for_target(*_heap_overlay_allocator, _memory, _memory.allocate_activations,
                                   _pools, placement_logger(_logger));
    auto [placement, found] = _heap_overlay_allocator->allocation_try(start, schedule);
    if (!found) return {std::nullopt, nullptr};
    const std::int64_t size = allocation_size(_context, *placement);
    _logger->debug(fmt::format("New allocated memory is {} byte", size));
    if (_context->developer_mode) {
        const std::string file = fmt::format("{}_{}_{}_pegopirs.png", optimization.optimization, optimization.value,
                                             file_name_part(optimization.layer->get_name()));
        const OptionValue dir = _context->get_option("general.workspace_dir", ".");
        const std::filesystem::path folder(dir.is_string() ? dir.get<std::string>() : std::string("."));
        // A workspace named on the command line need not exist yet: the picture's folder is made
        // here (a failure is reported by the write below, with the file's name).
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        const std::string path = (folder / file).string();
        render_pegopirs(start.name, path, false, false, *placement, [logger](const std::string& m) {
            if (logger != nullptr) logger->debug(m);
        });
        _logger->debug(fmt::format("Writing {}", path));
    }
    return {size, placement};
}

std::optional<Schedule> OptTime::_update_schedule(const Schedule& schedule,
                                                  const OptimizationCandidate& optimization) const {
    std::optional<Schedule> updated = _modelled_schedule(schedule, optimization);
    if (updated && *updated == schedule) throw AssertionError("Schedule has not been modified");
    return updated;
}

std::optional<Schedule> OptTime::_modelled_schedule(const Schedule& schedule,
                                                    const OptimizationCandidate& optimization) const {
    ScheduleCopy out;
    if (_model_into(schedule, optimization, out) == Modelled::NOT_MODELLED) return std::nullopt;
    return std::move(out.entries);
}

OptTime::Modelled OptTime::_model_into(const Schedule& schedule, const OptimizationCandidate& optimization,
                                       ScheduleCopy& out) const {
    const AIPassType kind = optimization.optimization;
    AILayer& layer = *optimization.layer;
    const AIGraph& graph = *_graph;
    Schedule& schedule_tbm = out.entries;
    bool changed = false;
    // The schedule's lines are formatted only for a logger that keeps them.
    const bool debug = _logger->is_enabled_for(LogLevel::DEBUG);

    if (is_overlay_kind(kind)) {
        if (optimization.value != EnabledOptimization::FALSE)
            throw AssertionError(fmt::format("Unexpected optimization: {}-{}", kind, optimization.value));
        // The layer's own arrays, by their exact names: an overlay on anything else (its input
        // first of all) goes. A name merely containing the layer's ("conv10" for "conv1") is
        // another layer's.
        const std::vector<std::string> own = own_arrays(graph, layer);
        const std::set<std::string> own_set(own.begin(), own.end());
        const std::vector<std::string> outs = output_arrays(graph, layer);
        const std::set<std::string> out_set(outs.begin(), outs.end());
        if (debug) _logger->debug(fmt::format("Looking for allocation of {}", fmt::join(outs, ", ")));
        // A copy of this very schedule needs only the last candidate's changes undone; any other
        // buffer is assigned over, entry by entry, which reuses its storage.
        if (out.base == &schedule && schedule_tbm.size() == schedule.size()) {
            for (std::size_t i : out.changed) schedule_tbm[i] = schedule[i];
        } else {
            schedule_tbm = schedule;
        }
        out.base = nullptr;  // until the changes below are all listed
        out.changed.clear();
        // Entries are values: the allocation and the release entry of a buffer both change.
        for (std::size_t i = 0; i < schedule_tbm.size(); ++i) {
            ScheduleEntry& entry = schedule_tbm[i];
            if (debug) _logger->debug(fmt::format("Processing {}", entry_text(entry)));
            if (!out_set.contains(entry.first.name)) continue;
            std::vector<OverlayInfo> kept;
            for (const OverlayInfo& o : entry.first.overlays)
                if (own_set.contains(o.depends_on())) kept.push_back(o);
            // The kept overlays are the entry's in order: the same count is the same list.
            if (kept.size() != entry.first.overlays.size()) {
                entry.first.overlays = std::move(kept);
                out.changed.push_back(i);
                changed = true;
            }
            if (debug) _logger->debug(fmt::format("Modified slot is {}", entry_text(entry)));
        }
        out.base = &schedule;
    } else if (kind == AIPassType::OPT_PAD_BEFORE_CONV2D) {
        const auto predecessors = graph.get_predecessor_layers(&layer);
        if (predecessors.empty()) return Modelled::NOT_MODELLED;
        const AILayerPtr& predecessor = predecessors.front();
        if (graph.get_successor_layers(predecessor.get()).size() > 1) return Modelled::NOT_MODELLED;
        const auto* conv = dynamic_cast<const PaddingLayer*>(&layer);
        if (conv == nullptr) return Modelled::NOT_MODELLED;  // no window arithmetic to model the pad with

        const std::vector<std::string> generated = own_arrays(graph, layer);
        const std::set<std::string> generated_set(generated.begin(), generated.end());
        const auto edge_tensors = graph.get_edge_tensors(predecessor.get(), &layer);
        if (edge_tensors.empty() || edge_tensors.front()->get_arrays().empty()) return Modelled::NOT_MODELLED;
        const std::string predecessor_output_array = edge_tensors.front()->get_array()->get_name();

        const ShapeList& pred_shapes = predecessor->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (pred_shapes.empty() || !pred_shapes.front())
            throw AssertionError(fmt::format("{} has no output shape", predecessor->get_name()));
        const AIShape& predecessor_out_shape = *pred_shapes.front();
        const std::int64_t predecessor_out_size = io_byte_size(*predecessor, "out_0", predecessor_out_shape);

        const Value& pad = layer.get_attribute("pad");
        ShapeValues padded;
        for (std::size_t i = 0; i < predecessor_out_shape.get_shape_map().size(); ++i) {
            const AIShapeMap axis = predecessor_out_shape.get_shape_map()[i];
            std::int64_t size = predecessor_out_shape.get_values()[i];
            const std::string axis_name = to_string(axis);
            if (pad.is_map() && pad.as_map().contains(axis_name)) {
                const auto [before, after] = PaddingLayer::read_pad_pair(pad.as_map().at(axis_name));
                size += before + after;
            }
            padded.push_back(size);
        }
        const AIShape pad_output_shape(padded, predecessor_out_shape.get_shape_map());
        const std::int64_t pad_output_size = io_byte_size(*predecessor, "out_0", pad_output_shape);
        const std::string name = fmt::format("{}_pad_before_output_array", layer.get_name());
        const ShapeList& out_shapes = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
        if (out_shapes.empty() || !out_shapes.front())
            throw AssertionError(fmt::format("{} has no output shape", layer.get_name()));
        ValueMap valid;
        valid.insert_or_assign("H", PaddingLayer::pad_pair(0, 0));
        valid.insert_or_assign("W", PaddingLayer::pad_pair(0, 0));
        const auto [margin, delta] =
            conv->conv_margin(Value(valid), sizes_of(layer.get_attribute("filter_size"), "filter_size", layer.get_name()),
                              sizes_of(layer.get_attribute("stride"), "stride", layer.get_name()), pad_output_shape,
                              *out_shapes.front(), std::nullopt, tap_steps(layer),
                              conv->overlay_rule(pad_output_shape, *out_shapes.front()));
        if (delta != 0) return Modelled::NOT_MODELLED;
        const OverlayInfo new_overlay = AIArray::create_overlay(name, margin);
        auto pad_buffer = [&](std::int64_t alignment) {
            BufferAllocation b(name, pad_output_size, alignment);
            b.overlays = {AIArray::create_overlay(predecessor_output_array,
                                                  ComputationLayer::margin_delta(predecessor_out_size, pad_output_size))};
            return b;
        };

        bool pad_allocated = false, pad_released = false;
        std::int64_t pad_alignment = 1;
        Schedule held;  // the layer's allocations, moved to just before the pad buffer's release
        // The entries are written over the buffer's own, in order, reusing their storage.
        out.base = nullptr;
        out.changed.clear();
        std::size_t written = 0;
        const auto emit = [&](auto&& e) {
            if (written < schedule_tbm.size())
                schedule_tbm[written] = std::forward<decltype(e)>(e);
            else
                schedule_tbm.push_back(std::forward<decltype(e)>(e));
            ++written;
        };
        for (const ScheduleEntry& source : schedule) {
            if (!generated_set.contains(source.first.name)) {
                emit(source);
                continue;
            }
            ScheduleEntry entry = source;
            BufferAllocation& buffer = entry.first;
            const bool allocate = entry.second;
            for (OverlayInfo& o : buffer.overlays) {
                if (o.depends_on() != predecessor_output_array) continue;
                const std::int64_t excess = ComputationLayer::margin_delta(pad_output_size, buffer.size);
                if (excess != 0) throw AssertionError(fmt::format("Expected delta should be zero instead of {}", excess));
                o = new_overlay;
            }
            if (allocate && !pad_allocated) {
                pad_alignment = buffer.alignment;
                emit(ScheduleEntry(pad_buffer(buffer.alignment), true));
                pad_allocated = true;
                held.push_back(std::move(entry));
            } else if (!allocate && !pad_released) {
                for (auto& h : held) emit(std::move(h));
                held.clear();
                emit(ScheduleEntry(pad_buffer(buffer.alignment), false));
                pad_released = true;
                emit(std::move(entry));
            } else if (pad_allocated && !pad_released) {
                held.push_back(std::move(entry));
            } else {
                emit(std::move(entry));
            }
        }
        // No release of the layer's arrays followed: they (and the pad buffer) live to the end,
        // but they are allocated all the same.
        if (pad_allocated && !pad_released) {
            for (auto& h : held) emit(std::move(h));
            emit(ScheduleEntry(pad_buffer(pad_alignment), false));
        }
        schedule_tbm.erase(schedule_tbm.begin() + static_cast<std::ptrdiff_t>(written), schedule_tbm.end());
        changed = !(schedule_tbm == schedule);
    } else {
        throw AssertionError(fmt::format("Unexpected optimization: {}", kind));
    }

    if (!changed) return Modelled::UNCHANGED;
    if (debug) {
        _logger->debug("-->Updated schedule is:");
        for (const auto& entry : schedule_tbm) _logger->debug(entry_text(entry));
        _logger->debug("<--");
    }
    return Modelled::CHANGED;
}

AIPassOutcome OptTime::_exec() {
    bool graph_modified = false;
    OptimizationsConfiguration& configuration = _ai_intermediate_representation->get_optimizations_configuration();
    const auto& registered = configuration.get_registered_optimizations();

    _logger->debug("-->Registered optimizations are:");
    for (const auto& [kind, layers] : registered) {
        _logger->debug(fmt::format("-->{}", kind));
        for (const auto& [key, state] : layers) _logger->debug(fmt::format("{}: {}", state.first->get_name(), state.second));
        _logger->debug("<--");
    }
    _logger->debug("<--");

    _logger->debug("-->Collecting possible optimizations");
    const std::vector<std::pair<AIPassType, EnabledOptimization>> available = {
        {AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::FALSE},
        {AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY, EnabledOptimization::FALSE},
        {AIPassType::OPT_ALLOW_POINTWISE_OVERLAY, EnabledOptimization::FALSE},
        {AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE},
    };
    const OptimizationObjective objective = configuration.get_objective();
    std::vector<OptimizationCandidate> candidates;
    const std::vector<AILayerPtr> layers = _graph->get_layers();
    for (const AILayerPtr& layer : layers) {
        _logger->debug(fmt::format("-->Checking layer {}", layer->get_name()));
        for (const auto& [kind, value] : available) {
            bool take = false;
            if (value == EnabledOptimization::FALSE) {
                const auto state = configuration.get_optimization(kind, layer.get());
                take = state && *state != EnabledOptimization::FALSE;
            } else {
                take = layer_can_be_optimized(*layer, _graph.get(), kind, nullptr, _context, &objective);
            }
            if (!take) continue;
            _logger->debug(fmt::format("{}-{}-{} added to the optimization to be tested", layer->get_name(), value, kind));
            candidates.push_back({kind, value, layer});
        }
        _logger->debug("<--");
    }
    _logger->debug("<--");

    const auto [initial_solution, initial_schedule] = _solution->get_allocation_state();
    const std::int64_t initial_allocation_size = allocation_size(_context, *initial_solution);
    _logger->debug(fmt::format("Number of layers {} - Number of optimizations to be evaluated {}",
                               _graph->get_layers().size(), candidates.size()));
    _logger->debug(fmt::format("Initial allocated memory is {} byte", initial_allocation_size));
    _logger->debug("-->Initial schedule is");
    for (const auto& entry : initial_schedule) _logger->debug(entry_text(entry));
    _logger->debug("<--");

    // Stage 1: each candidate alone against the initial schedule.
    _logger->debug("-->Estimating effects on memory");
    // With nothing to log or draw, the placements of the candidates (independent of each other)
    // are made on several threads, a batch at a time, while the next batch is modelled; the loop
    // below reads them in candidate order. Only whether each takes no more than the initial
    // placement is read. A candidate that fails to be modelled stops the pass before any
    // placement is read, as when every candidate is modelled first.
    const bool quiet = !_context->developer_mode && !_logger->is_enabled_for(LogLevel::DEBUG);
    std::vector<std::optional<Schedule>> modelled;
    std::vector<CandidateEffect> effects(quiet ? candidates.size() : 0);
    // The beam searches of schedules that begin as `schedule` resume from its search, saved as it
    // goes (made on the first search that asks).
    const auto resume_from = [&](const Schedule& schedule) {
        const HeapOverlayAllocator front(&_memory, _memory.overlay, AllocLogger{});
        return std::make_shared<const BeamResume>(
            allocation_init_for_target(front, _memory, _memory.allocate_activations, _pools, {}), schedule);
    };
    // Each candidate's schedule is the initial one up to the candidate's layer.
    std::shared_ptr<const BeamResume> resume;
    if (quiet) resume = resume_from(initial_schedule);
    // Schedule buffers no longer in use, written over by the steps of stage 3.
    std::vector<ScheduleCopy> spare;
    if (quiet) {
        struct Batch {
            // One buffer per candidate of the batch, kept for the batches after: each is a copy of
            // the initial schedule (unchanged throughout) but for the last candidate's changes.
            std::vector<ScheduleCopy> schedules = std::vector<ScheduleCopy>(effects_batch);
            std::vector<const Schedule*> which;  // points into `schedules`
            std::vector<std::size_t> todo;       // the candidates `which` models
        };
        Batch batches[2];
        const Batch* in_placing = nullptr;
        std::vector<ParallelEffect> placed;
        std::exception_ptr placing_error;
        std::thread placing;
        // Joined on every way out: a modelling error leaves while a batch is being placed.
        struct Joined {
            std::thread& t;
            ~Joined() {
                if (t.joinable()) t.join();
            }
        } joined{placing};
        const auto collect = [&] {
            if (!placing.joinable()) return;
            placing.join();
            if (placing_error) return;
            for (std::size_t i = 0; i < in_placing->todo.size(); ++i)
                effects[in_placing->todo[i]].effect = std::move(placed[i]);
        };
        for (std::size_t b = 0, n = 0; b < candidates.size(); b += effects_batch, ++n) {
            const std::size_t e = std::min(candidates.size(), b + effects_batch);
            Batch& batch = batches[n % 2];  // the other one may be in placing
            batch.which.clear();
            batch.todo.clear();
            for (std::size_t k = b; k < e; ++k) {
                ScheduleCopy& m = batch.schedules[k - b];
                const Modelled r = _model_into(initial_schedule, candidates[k], m);
                effects[k].modelled = r != Modelled::NOT_MODELLED;
                effects[k].unchanged = r == Modelled::UNCHANGED;
                if (r == Modelled::CHANGED) {
                    batch.todo.push_back(k);
                    batch.which.push_back(&m.entries);
                }
            }
            collect();
            // After a placement error the rest is still modelled: a modelling error comes first.
            if (placing_error) continue;
            in_placing = &batch;
            placing = std::thread([&, which = &batch.which] {
                try {
                    placed = parallel_placements(*_context, _memory, _pools, *which, initial_allocation_size, false,
                                                 resume);
                } catch (...) {
                    placing_error = std::current_exception();
                }
            });
        }
        collect();
        if (placing_error) std::rethrow_exception(placing_error);
        for (Batch& done : batches)
            for (ScheduleCopy& m : done.schedules)
                if (m.entries.capacity() != 0) spare.push_back(std::move(m));
    } else {
        modelled.reserve(candidates.size());
        for (const OptimizationCandidate& c : candidates)
            modelled.push_back(_modelled_schedule(initial_schedule, c));
    }
    std::vector<OptimizationCandidate> suitable;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const OptimizationCandidate& c = candidates[k];
        _logger->debug(fmt::format("-->Estimating effect of {}", c.str()));
        const bool has_schedule = quiet ? effects[k].modelled : modelled[k].has_value();
        if (!has_schedule) {
            _logger->debug("<--Rejected because not implemented");
            continue;
        }
        // A layer accepted for an overlay whose buffer holds no overlay to drop: nothing to gain.
        if (quiet ? effects[k].unchanged : *modelled[k] == initial_schedule) {
            _logger->debug("<--Rejected because it changes nothing");
            continue;
        }
        std::optional<std::int64_t> size;
        if (!quiet) {
            size = _compute_optimization_effect(*modelled[k], c).first;
        } else {
            if (effects[k].effect.error) std::rethrow_exception(effects[k].effect.error);
            size = effects[k].effect.size;
        }
        if (!size) {
            _logger->debug("<--Rejected because no valid allocations found");
            continue;
        }
        if (*size <= initial_allocation_size) {
            _logger->debug(fmt::format("<--Accepted because RAM penalty is: {}", initial_allocation_size - *size));
            suitable.push_back(c);
        } else {
            _logger->debug(fmt::format("<--Rejected because RAM penalty is: {}", *size - initial_allocation_size));
        }
    }
    _logger->debug("<--");
    _logger->debug("-->Suitable optimizations:");
    for (const auto& c : suitable) _logger->debug(c.str());
    _logger->debug("<--");

    // Stage 2: rank by gain, the largest first; ties keep the collection order.
    _logger->debug("-->Computing gain inference time");
    std::vector<std::int64_t> gains;
    for (const auto& c : suitable) {
        gains.push_back(_compute_inference_gain(c));
        _logger->debug(fmt::format("Estimating inference time gain of {}: {}", c.str(), gains.back()));
    }
    _logger->debug("<--");
    std::vector<std::size_t> order(suitable.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gains[a] > gains[b]; });

    // Stage 3: applied in turn while the whole set fits in the initial memory. The count limit
    // is applied here, so the stored placement holds exactly the optimisations rewritten below.
    _logger->debug("-->Applying optimizations in sequence");
    std::vector<OptimizationCandidate> applied;
    Schedule current_schedule = initial_schedule;
    std::shared_ptr<HeapOverlay> current_allocation = initial_solution;
    if (quiet) {
        // Each step's placement depends on the steps applied before it. Taking every step as
        // applied, the schedules of a batch of steps ahead are known at once and placed on several
        // threads; the steps are then taken in order as in the loop below, and from the first one
        // not applied (or the batch's end) the rest is modelled and placed again.
        struct Step {
            std::optional<Schedule> schedule;
            bool unchanged = false;
            std::exception_ptr error;
        };
        // The steps from `first` on, modelled from `start` with `assumed` more steps taken as
        // applied, up to a batch of schedules to place (the schedules held are those of one batch).
        struct StepBatch {
            std::vector<Step> steps;
            std::vector<const Schedule*> to_place;  // points into `steps`
            bool capped = false;                    // cut short: steps remain after it
        };
        // The buffers of steps dropped go to `spare`, written over by the steps modelled after them.
        const auto recycle = [&](std::optional<StepBatch>& dropped) {
            if (!dropped) return;
            for (Step& step : dropped->steps) {
                if (!step.schedule) continue;
                spare.emplace_back().entries = std::move(*step.schedule);
            }
            dropped.reset();
        };
        const auto model_steps = [&](std::size_t first, const Schedule* start, std::size_t assumed) {
            StepBatch batch;
            batch.steps.reserve(order.size() - first);  // `cur` points into it
            const Schedule* cur = start;
            for (std::size_t j = first; j < order.size() && _check_optimization_count(assumed); ++j) {
                if (batch.to_place.size() == effects_batch) {
                    batch.capped = true;
                    break;
                }
                Step& step = batch.steps.emplace_back();
                ScheduleCopy m;
                if (!spare.empty()) {
                    m = std::move(spare.back());
                    spare.pop_back();
                }
                m.base = nullptr;  // each step starts from another schedule
                Modelled r = Modelled::NOT_MODELLED;
                try {
                    r = _model_into(*cur, suitable[order[j]], m);
                } catch (...) {
                    step.error = std::current_exception();
                    break;
                }
                if (r != Modelled::CHANGED) {
                    step.unchanged = r == Modelled::UNCHANGED;
                    spare.push_back(std::move(m));
                    continue;
                }
                step.schedule = std::move(m.entries);
                cur = &*step.schedule;
                batch.to_place.push_back(cur);
                ++assumed;
            }
            return batch;
        };
        std::size_t pos = 0;
        bool current_within_enough = false;
        std::optional<StepBatch> batch;
        if (pos < order.size()) batch = model_steps(pos, &current_schedule, applied.size());
        while (batch) {
            // Whether each step fits is all that is read of its placement, except for the last
            // step applied, whose placement is made again in full below.
            std::vector<ParallelEffect> placed;
            std::exception_ptr placing_error;
            // Each step's schedule is the batch's last one up to the layer of the step after it.
            if (!batch->to_place.empty()) resume = resume_from(*batch->to_place.back());
            std::thread placing([&] {
                try {
                    placed = parallel_placements(*_context, _memory, _pools, batch->to_place, initial_allocation_size,
                                                 true, resume);
                } catch (...) {
                    placing_error = std::current_exception();
                }
            });
            // Meanwhile the next batch is modelled as if every step of this one is applied; it is
            // dropped when one is not.
            std::optional<StepBatch> ahead;
            try {
                if (batch->capped)
                    ahead = model_steps(pos + batch->steps.size(), batch->to_place.back(),
                                        applied.size() + batch->to_place.size());
            } catch (...) {
                placing.join();
                throw;
            }
            placing.join();
            if (placing_error) std::rethrow_exception(placing_error);
            bool count_reached = false, refused = false;
            for (std::size_t k = 0, p = 0; k < batch->steps.size(); ++k) {
                if (!_check_optimization_count(applied.size())) {
                    count_reached = true;
                    break;
                }
                Step& step = batch->steps[k];
                if (step.error) std::rethrow_exception(step.error);
                if (!step.schedule || step.unchanged) continue;
                ParallelEffect& effect = placed[p++];
                if (effect.error) std::rethrow_exception(effect.error);
                if (effect.size && *effect.size <= initial_allocation_size) {
                    applied.push_back(suitable[order[pos + k]]);
                    // The schedule replaced is kept with the step, for a later step to write over.
                    std::swap(current_schedule, *step.schedule);
                    current_allocation = std::move(effect.placement);
                    current_within_enough = effect.within_enough;
                    continue;
                }
                // Not applied: the steps after it were modelled on a schedule that is not the current one.
                pos += k + 1;
                refused = true;
                break;
            }
            if (refused) {
                recycle(ahead);
                recycle(batch);
                if (pos < order.size()) batch = model_steps(pos, &current_schedule, applied.size());
            } else if (batch->capped && !count_reached) {
                // Every step of a batch cut short was applied (or changed nothing): the next batch follows.
                pos += batch->steps.size();
                recycle(batch);
                batch = std::move(ahead);
            } else {
                recycle(ahead);
                recycle(batch);
            }
        }
        // The placement kept is the full search's, as the pass's own allocator makes it.
        if (current_within_enough) {
            std::vector<ParallelEffect> full =
                parallel_placements(*_context, _memory, _pools, {&current_schedule}, std::nullopt, true, resume);
            if (full[0].error) std::rethrow_exception(full[0].error);
            if (!full[0].size || *full[0].size > initial_allocation_size)
                throw AssertionError(fmt::format(
                    "the full placement of the optimised schedule takes {} bytes, more than the {} of "
                    "one that stopped early", full[0].size ? std::to_string(*full[0].size) : "no",
                    initial_allocation_size));
            current_allocation = std::move(full[0].placement);
        }
    }
    for (std::size_t i : quiet ? std::vector<std::size_t>{} : order) {

        const OptimizationCandidate& c = suitable[i];
        if (!_check_optimization_count(applied.size())) {
            _logger->debug(fmt::format("Optimization count reached before {}", c.str()));
            break;
        }
        _logger->debug(fmt::format("-->Applying {}", c.str()));
        const std::optional<Schedule> new_schedule = _modelled_schedule(current_schedule, c);
        // Another candidate of the same layer already dropped its overlays.
        if (new_schedule && *new_schedule == current_schedule) {
            _logger->debug("<--Not applied: its effect is in place already");
            continue;
        }
        std::optional<std::int64_t> size;
        std::shared_ptr<HeapOverlay> allocation;
        if (new_schedule) std::tie(size, allocation) = _compute_optimization_effect(*new_schedule, c);
        _logger->debug(fmt::format("New allocation size: {}", size ? std::to_string(*size) : std::string("None")));
        if (size && *size <= initial_allocation_size) {
            _logger->debug("<--Applied");
            applied.push_back(c);
            current_schedule = *new_schedule;
            current_allocation = allocation;
        } else {
            _logger->debug("<--Not applied");
        }
    }
    _logger->debug("<--");

    // Stage 4: the rewrites.
    if (!applied.empty()) graph_modified = true;
    for (const OptimizationCandidate& c : applied) {
        if (!_check_optimization_count()) break;
        _checkin_optimization(fmt::format("Optimized {}", c.layer->get_name()));
        if (c.optimization == AIPassType::OPT_PAD_BEFORE_CONV2D && c.value == EnabledOptimization::TRUE) {
            layer_optimize(*c.layer, _graph.get(), c.optimization, _layer_factory, nullptr);
        } else if (is_overlay_kind(c.optimization) && c.value == EnabledOptimization::FALSE) {
            c.layer->set_use_overlay(false, &configuration);
        } else {
            throw AssertionError(fmt::format("Applying of {} not supported", c.str()));
        }
    }
    _logger->debug("-->Applied optimizations");
    for (const auto& c : applied) _logger->debug(c.str());
    _logger->debug("<--");

    // Stage 5.
    _solution->update_allocation_state(current_allocation, current_schedule, true);
    if (graph_modified) _graph->topological_sort();
    _logger->debug(fmt::format("Applied {} of {} optimizations", applied.size(), candidates.size()));
    return graph_modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
