#include "passes/frontend/onnx/onnx_branch_inline.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_shape_fold.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Each round inlines at least one If; a model nests its branches far less deep.
constexpr int kMaxInlineRounds = 64;

using Renames = std::map<std::string, std::string>;

bool is_if(const onnx::NodeProto& n) { return OnnxModel::domain_of(n).empty() && n.op_type() == "If"; }
bool is_loop(const onnx::NodeProto& n) { return OnnxModel::domain_of(n).empty() && n.op_type() == "Loop"; }
bool is_scan(const onnx::NodeProto& n) { return OnnxModel::domain_of(n).empty() && n.op_type() == "Scan"; }

std::optional<std::int64_t> branch_int(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return std::nullopt;
}

// An INTS attribute, `count` zeros when the node does not give it.
std::vector<std::int64_t> branch_ints(const onnx::NodeProto& node, const char* name, std::size_t count) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return {a.ints().begin(), a.ints().end()};
    return std::vector<std::int64_t>(count, 0);
}

std::string dims_text(const std::optional<std::vector<std::int64_t>>& dims, std::int32_t elem) {
    return fmt::format("{} ({})", onnx_elem_type_name(elem), dims ? fmt::format("{}", fmt::join(*dims, ", ")) : "sizes unknown");
}

std::string node_text(const onnx::NodeProto& node) {
    return node.name().empty() ? fmt::format("{} node of output '{}'", node.op_type(), node.output_size() ? node.output(0) : "")
                               : fmt::format("Node '{}' ({})", node.name(), node.op_type());
}

const onnx::GraphProto* graph_attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name && a.has_g()) return &a.g();
    return nullptr;
}

onnx::TensorProto scalar_tensor(const std::string& name, std::int32_t elem, std::int64_t value) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(elem);
    if (elem == onnx::TensorProto::BOOL) t.add_int32_data(static_cast<std::int32_t>(value));
    else t.add_int64_data(value);
    return t;
}

onnx::NodeProto* add_node(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, const std::string& op,
                          const std::string& name, const std::vector<std::string>& inputs, const std::string& output) {
    onnx::NodeProto* n = nodes.Add();
    n->set_op_type(op);
    n->set_name(name);
    for (const std::string& i : inputs) n->add_input(i);
    n->add_output(output);
    return n;
}

void add_constant(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, const std::string& name,
                  onnx::TensorProto value) {
    onnx::NodeProto* n = add_node(nodes, "Constant", name, {}, value.name());
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    value.clear_name();
    *a->mutable_t() = std::move(value);
}

// The definitions of a graph and of all its subgraphs, each counted: a name defined once in the
// whole model keeps its spelling when its branch is inlined.
void count_definitions(const onnx::GraphProto& g, std::map<std::string, int>& count) {
    for (const auto& t : g.initializer()) ++count[t.name()];
    for (const auto& i : g.input()) ++count[i.name()];
    for (const auto& n : g.node()) {
        if (!n.name().empty()) ++count[n.name()];
        for (const auto& o : n.output())
            if (!o.empty()) ++count[o];
        for (const auto& a : n.attribute()) {
            if (a.has_g()) count_definitions(a.g(), count);
            for (const auto& s : a.graphs()) count_definitions(s, count);
        }
    }
}

// The tensors a graph defines itself (not those of its subgraphs).
std::set<std::string> own_tensors(const onnx::GraphProto& g) {
    std::set<std::string> own;
    for (const auto& t : g.initializer()) own.insert(t.name());
    for (const auto& i : g.input()) own.insert(i.name());
    for (const auto& n : g.node())
        for (const auto& o : n.output())
            if (!o.empty()) own.insert(o);
    return own;
}

// A nested graph's reads of the renamed tensors of the graph around it, renamed; a name the
// nested graph defines itself hides the outer one.
void rename_outer_reads(onnx::GraphProto& g, Renames renames) {
    for (const std::string& t : own_tensors(g)) renames.erase(t);
    if (renames.empty()) return;
    auto rename = [&](std::string& t) {
        if (const auto it = renames.find(t); it != renames.end()) t = it->second;
    };
    for (auto& n : *g.mutable_node()) {
        for (auto& i : *n.mutable_input()) rename(i);
        for (auto& a : *n.mutable_attribute()) {
            if (a.has_g()) rename_outer_reads(*a.mutable_g(), renames);
            for (auto& s : *a.mutable_graphs()) rename_outer_reads(s, renames);
        }
    }
    for (auto& o : *g.mutable_output()) rename(*o.mutable_name());
}

class SubgraphInline {
public:
    explicit SubgraphInline(OnnxModel& model) : model_(model), g_(*model.proto().mutable_graph()) {
        count_definitions(g_, defined_);
        for (const auto& [name, count] : defined_) names_.insert(name);
        for (const auto& v : g_.value_info()) names_.insert(v.name());
        for (const auto& o : g_.output()) names_.insert(o.name());
        std::set<std::string> inputs;
        for (const auto& i : g_.input()) inputs.insert(i.name());
        for (const auto& t : g_.initializer())
            if (!inputs.contains(t.name())) constants_.emplace(t.name(), &t);
    }

    // Whether an If was inlined or a Loop or Scan unrolled. With `select`, an If whose condition
    // stays unknown has both its branches computed, a Where choosing each output.
    bool run(bool select) {
        google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
        bool changed = false;
        for (const onnx::NodeProto& node : g_.node()) {
            if (OnnxModel::domain_of(node).empty() && node.op_type() == "Constant" && node.output_size() == 1)
                for (const auto& a : node.attribute())
                    if (a.name() == "value" && a.has_t()) constants_.insert_or_assign(node.output(0), &a.t());
            if (const std::optional<bool> taken = is_if(node) ? condition(node) : std::nullopt) {
                inline_branch(node, *taken, nodes);
                changed = true;
            } else if (is_loop(node) && unroll(node, nodes)) {
                changed = true;
            } else if (is_scan(node) && unroll_scan(node, nodes)) {
                changed = true;
            } else if (select && is_if(node) && node.input_size() == 1 && !node.input(0).empty()) {
                select_branches(node, nodes);
                changed = true;
            } else {
                *nodes.Add() = node;
            }
        }
        if (!changed) return false;
        *g_.mutable_node() = std::move(nodes);
        for (auto& t : initialisers_) *g_.add_initializer() = std::move(t);
        // What the model states of an If's outputs may be the other branch's (torch writes one
        // type for both): the inlined nodes' own types are inferred.
        google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> infos;
        for (const auto& v : g_.value_info())
            if (!unstated_.contains(v.name())) *infos.Add() = v;
        for (auto& v : infos_) *infos.Add() = std::move(v);
        *g_.mutable_value_info() = std::move(infos);
        model_.rescan_types();
        check_selections();
        return true;
    }

private:
    // The value of a one-element constant of type `elem`, when `t` is one.
    std::optional<std::int64_t> known(const std::string& t, std::int32_t elem, const onnx::NodeProto& node) const {
        const auto it = constants_.find(t);
        if (it == constants_.end() || it->second->data_type() != elem) return std::nullopt;
        const NdArray v = model_.tensor_values(*it->second, node_text(node));
        if (v.size() != 1) return std::nullopt;
        return v.to_int64s().front();
    }

    // The If's condition when it is known: a one-element boolean constant.
    std::optional<bool> condition(const onnx::NodeProto& node) const {
        if (node.input_size() != 1) return std::nullopt;
        const auto v = known(node.input(0), onnx::TensorProto::BOOL, node);
        return v ? std::optional<bool>(*v != 0) : std::nullopt;
    }

    std::string renamed(const std::string& name) {
        const auto it = defined_.find(name);
        return it != defined_.end() && it->second == 1 ? name : onnx_fresh_name(names_, name);
    }

    // Puts a branch of an If in the outer graph; the outer names of its outputs. With `to_node`, a
    // tensor a branch node makes, given once as a branch output, takes the If output's name.
    std::vector<std::string> emit_branch(const onnx::NodeProto& node, bool taken, bool to_node,
                                         google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const char* which = taken ? "then_branch" : "else_branch";
        const onnx::GraphProto* branch = graph_attribute(node, which);
        const std::string text = fmt::format("{}: {}", model_.filename(), node_text(node));
        if (!branch) throw InvalidModelError(fmt::format("{}: its condition is {} but it has no {}", text, taken, which));
        if (branch->output_size() != node.output_size())
            throw InvalidModelError(fmt::format("{}: its {} gives {} outputs, the node {}", text, which,
                                                branch->output_size(), node.output_size()));
        if (branch->sparse_initializer_size() > 0)
            throw NotImplementedError(fmt::format("{}: its {} holds the sparse initialiser '{}': sparse tensors cannot "
                                                  "be imported", text, which, branch->sparse_initializer(0).values().name()));
        std::set<std::string> made;
        for (const auto& n : branch->node())
            for (const auto& o : n.output()) made.insert(o);
        std::map<std::string, int> given;
        for (const auto& o : branch->output()) ++given[o.name()];
        Renames renames;
        for (int k = 0; k < node.output_size(); ++k) {
            const std::string& out = branch->output(k).name();
            if (to_node && !node.output(k).empty() && made.contains(out) && given[out] == 1)
                renames.emplace(out, node.output(k));
            unstated_.insert(node.output(k));
        }
        for (const std::string& t : own_tensors(*branch))
            if (!renames.contains(t)) renames.emplace(t, renamed(t));
        auto name_of = [&](const std::string& t) {
            const auto it = renames.find(t);
            return it == renames.end() ? t : it->second;
        };
        emit(*branch, renames, nullptr, nodes);
        for (onnx::TensorProto t : branch->initializer()) {
            t.set_name(name_of(t.name()));
            initialisers_.push_back(std::move(t));
        }
        for (onnx::ValueInfoProto v : branch->value_info()) {
            v.set_name(name_of(v.name()));
            if (!unstated_.contains(v.name())) infos_.push_back(std::move(v));
        }
        std::vector<std::string> outputs;
        for (const auto& o : branch->output()) outputs.push_back(name_of(o.name()));
        return outputs;
    }

    // Other outputs (an outer tensor, an initialiser, one tensor given twice) are copied to the If's.
    void inline_branch(const onnx::NodeProto& node, bool taken, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const std::vector<std::string> outputs = emit_branch(node, taken, true, nodes);
        for (int k = 0; k < node.output_size(); ++k) {
            if (node.output(k).empty() || outputs[static_cast<std::size_t>(k)] == node.output(k)) continue;
            add_node(nodes, "Identity", onnx_fresh_name(names_, (node.name().empty() ? node.output(k) : node.name()) + "_branch"),
                     {outputs[static_cast<std::size_t>(k)]}, node.output(k));
        }
    }

    // What a branch gives as output `k` when that is no tensor: "a sequence", "an optional" or "a
    // map", by its stated type or the operator that makes it; null for a tensor.
    static const char* not_a_tensor(const onnx::GraphProto& branch, int k) {
        const onnx::TypeProto& t = branch.output(k).type();
        if (t.has_sequence_type()) return "a sequence";
        if (t.has_optional_type()) return "an optional";
        if (t.has_map_type()) return "a map";
        static const std::set<std::string> kSequence = {"SequenceConstruct", "SequenceEmpty", "SequenceInsert",
                                                        "SequenceErase", "SplitToSequence", "SequenceMap"};
        for (const auto& n : branch.node())
            for (const auto& o : n.output())
                if (o == branch.output(k).name() && OnnxModel::domain_of(n).empty()) {
                    if (kSequence.contains(n.op_type())) return "a sequence";
                    if (n.op_type() == "Optional") return "an optional";
                }
        return nullptr;
    }

    // An If of a run-time condition: ONNX operators have no side effects, so both branches are
    // computed and each output is a Where of the condition between them (bytes chosen, exact).
    // That the branches agree in shape and type is checked once the rewritten graph's types are
    // inferred (check_selections).
    void select_branches(const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        for (const char* which : {"then_branch", "else_branch"})
            if (const onnx::GraphProto* branch = graph_attribute(node, which))
                for (int k = 0; k < branch->output_size() && k < node.output_size(); ++k)
                    if (const char* kind = not_a_tensor(*branch, k))
                        throw NotImplementedError(fmt::format(
                            "{}: {}: its condition '{}' is computed at run time, so both branches would be computed and "
                            "a Where choose each output; its {} gives output {} as {}, and only tensors can be chosen",
                            model_.filename(), node_text(node), node.input(0), which, k, kind));
        const std::vector<std::string> then_out = emit_branch(node, true, false, nodes);
        const std::vector<std::string> else_out = emit_branch(node, false, false, nodes);
        for (int k = 0; k < node.output_size(); ++k) {
            if (node.output(k).empty()) continue;
            const auto at = static_cast<std::size_t>(k);
            add_node(nodes, "Where", onnx_fresh_name(names_, (node.name().empty() ? node.output(k) : node.name()) + "_select"),
                     {node.input(0), then_out[at], else_out[at]}, node.output(k));
            selections_.push_back({fmt::format("{}: {}: its condition '{}' is computed at run time, so both branches are "
                                               "computed and a Where chooses each output",
                                               model_.filename(), node_text(node), node.input(0)),
                                   node.input(0), fmt::format("output {} of its branches", k),
                                   fmt::format("its branches' output {}", k), fmt::format("its output {}", k),
                                   "then_branch", "else_branch", then_out[at], else_out[at]});
        }
    }

    // Each selected If's outputs (or a gated Loop's carried values): the two sides of one element
    // type and one shape, of no fewer axes than the condition (a Where broadcasts, an If does not).
    // NotImplementedError naming the node otherwise.
    void check_selections() {
        if (selections_.empty()) return;
        OnnxTensorTypes types(model_);
        for (const Selection& s : selections_) {
            const auto a = types.dims(s.then_tensor), b = types.dims(s.else_tensor), c = types.dims(s.condition);
            const std::int32_t ta = types.elem_type(s.then_tensor), tb = types.elem_type(s.else_tensor);
            const std::string sides = fmt::format("{}: {}, {}: {}", s.then_label, dims_text(a, ta), s.else_label, dims_text(b, tb));
            if (!a || !b || ta == 0 || tb == 0)
                throw NotImplementedError(fmt::format("{}; the shape or type of {} is not known at conversion ({})", s.head,
                                                      s.unknown, sides));
            if (*a != *b || ta != tb)
                throw NotImplementedError(fmt::format("{}; {} differ in shape or type ({})", s.head, s.differ, sides));
            if (!c || c->size() > a->size())
                throw NotImplementedError(fmt::format("{}; its condition ({}) has more axes than {} ({})", s.head,
                                                      c ? fmt::format("{}", fmt::join(*c, ", ")) : "sizes unknown",
                                                      s.output, fmt::join(*a, ", ")));
        }
    }

    // The body node that makes a Loop body's condition output when that output is true at every
    // step: the condition input passed on, a true constant, or an Identity of either (torch's
    // Identity of the outer true). Null with `stays` true for the condition input given as it is.
    const onnx::NodeProto* constant_condition(const onnx::NodeProto& loop, const onnx::GraphProto& body, bool& stays) const {
        const std::string& out = body.output(0).name();
        const std::string& in = body.input(1).name();
        stays = out == in;
        if (stays) return nullptr;
        auto is_true = [&](const std::string& t, const onnx::NodeProto* maker) {
            if (t == in) return true;
            if (maker && maker->op_type() == "Constant")
                for (const auto& a : maker->attribute())
                    if (a.name() == "value" && a.has_t() && a.t().data_type() == onnx::TensorProto::BOOL)
                        return model_.tensor_values(a.t(), node_text(loop)).to_int64s() == std::vector<std::int64_t>{1};
            return known(t, onnx::TensorProto::BOOL, loop) == std::optional<std::int64_t>(1);
        };
        std::map<std::string, const onnx::NodeProto*> maker;
        for (const auto& n : body.node())
            for (const auto& o : n.output()) maker.emplace(o, &n);
        const auto it = maker.find(out);
        if (it == maker.end() || !OnnxModel::domain_of(*it->second).empty()) return nullptr;
        const onnx::NodeProto* m = it->second;
        if (m->op_type() == "Constant") stays = is_true(out, m);
        else if (m->op_type() == "Identity" && m->input_size() == 1) {
            const auto from = maker.find(m->input(0));
            stays = is_true(m->input(0), from == maker.end() ? nullptr : from->second);
        }
        return stays ? m : nullptr;
    }

    // A one-element integer constant of a Loop body (its Constant nodes, then the outer graph's).
    std::optional<std::int64_t> body_int(const onnx::GraphProto& body, const std::string& t, const onnx::NodeProto& loop) const {
        for (const auto& n : body.node())
            if (n.output_size() == 1 && n.output(0) == t) {
                if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Constant") return std::nullopt;
                for (const auto& a : n.attribute()) {
                    if (a.name() == "value_int") return a.i();
                    if (a.name() != "value" || !a.has_t()) continue;
                    const std::int32_t elem = a.t().data_type();
                    if (elem != onnx::TensorProto::INT64 && elem != onnx::TensorProto::INT32) return std::nullopt;
                    const std::vector<std::int64_t> v = model_.tensor_values(a.t(), node_text(loop)).to_int64s();
                    return v.size() == 1 ? std::optional<std::int64_t>(v[0]) : std::nullopt;
                }
                return std::nullopt;
            }
        for (const auto& i : body.input())
            if (i.name() == t) return std::nullopt;
        if (const auto v = known(t, onnx::TensorProto::INT64, loop)) return v;
        return known(t, onnx::TensorProto::INT32, loop);
    }

    // The most steps a Loop runs whose condition ANDs in a bound on a counter it carries (torch's
    // `for` with a `break`, a `while i < n and ...`; torch writes the largest int64 as the trip
    // count): the counter starts at a constant, each step adds a positive constant to it, and the
    // step's condition includes `counter (+ constant) < bound`, false once the counter reaches
    // it. None when the condition has no such term.
    std::optional<std::int64_t> counted_steps(const onnx::NodeProto& loop, const onnx::GraphProto& body) const {
        std::map<std::string, const onnx::NodeProto*> maker;
        for (const auto& n : body.node())
            if (OnnxModel::domain_of(n).empty())
                for (const auto& o : n.output()) maker.emplace(o, &n);
        auto made_by = [&](const std::string& t, const char* op) -> const onnx::NodeProto* {
            const auto it = maker.find(t);
            return it != maker.end() && it->second->op_type() == op ? it->second : nullptr;
        };
        // `t` as (carried value j, constant added): the value itself or an Add of it and a constant.
        auto counter = [&](const std::string& t) -> std::optional<std::pair<int, std::int64_t>> {
            auto carried_index = [&](const std::string& v) -> std::optional<int> {
                for (int j = 2; j < body.input_size(); ++j)
                    if (body.input(j).name() == v) return j - 2;
                return std::nullopt;
            };
            if (const auto j = carried_index(t)) return std::pair{*j, std::int64_t{0}};
            const onnx::NodeProto* add = made_by(t, "Add");
            if (!add || add->input_size() != 2) return std::nullopt;
            for (int k = 0; k < 2; ++k)
                if (const auto j = carried_index(add->input(k)))
                    if (const auto e = body_int(body, add->input(1 - k), loop)) return std::pair{*j, *e};
            return std::nullopt;
        };
        // Whether `t` is a false constant (an If's else branch giving the outer false).
        auto is_false = [&](const onnx::GraphProto& g, const std::string& t) {
            for (const auto& n : g.node())
                if (n.output_size() == 1 && n.output(0) == t && n.op_type() == "Identity" && n.input_size() == 1)
                    return known(n.input(0), onnx::TensorProto::BOOL, loop) == std::optional<std::int64_t>(0);
            return known(t, onnx::TensorProto::BOOL, loop) == std::optional<std::int64_t>(0);
        };
        std::optional<std::int64_t> most;
        std::vector<std::string> terms{body.output(0).name()};
        for (std::size_t k = 0; k < terms.size() && k < 64; ++k) {
            const std::string t = terms[k];
            const auto it = maker.find(t);
            if (it == maker.end()) continue;
            const onnx::NodeProto& n = *it->second;
            const std::string& op = n.op_type();
            if (op == "And" && n.input_size() == 2) {
                terms.insert(terms.end(), n.input().begin(), n.input().end());
                continue;
            }
            if ((op == "Identity" || (op == "Cast" && branch_int(n, "to") == onnx::TensorProto::BOOL)) && n.input_size() == 1) {
                terms.push_back(n.input(0));
                continue;
            }
            // An If whose else branch gives false: its condition is ANDed in.
            if (op == "If" && n.output_size() == 1 && n.input_size() == 1) {
                const onnx::GraphProto* no = graph_attribute(n, "else_branch");
                if (no && no->output_size() == 1 && is_false(*no, no->output(0).name())) terms.push_back(n.input(0));
                continue;
            }
            const bool less = op == "Less" || op == "LessOrEqual", greater = op == "Greater" || op == "GreaterOrEqual";
            if ((!less && !greater) || n.input_size() != 2) continue;
            const auto c = counter(n.input(less ? 0 : 1));
            auto limit = body_int(body, n.input(less ? 1 : 0), loop);
            if (!c || !limit) continue;
            if (op == "LessOrEqual" || op == "GreaterOrEqual") ++*limit;
            // The counter's start and its step.
            const auto j = c->first;
            const onnx::NodeProto* step = made_by(body.output(1 + j).name(), "Add");
            const auto start = body_int(body, loop.input(2 + j), loop);
            if (!step || step->input_size() != 2 || !start) continue;
            std::optional<std::int64_t> by;
            for (int s = 0; s < 2; ++s)
                if (step->input(s) == body.input(2 + j).name()) by = body_int(body, step->input(1 - s), loop);
            if (!by || *by < 1 || *by > (1 << 20)) continue;
            // Step k reads start + k * by; its condition is false from the first k where
            // start + k * by + added reaches the limit, so at most k + 1 steps run.
            const std::int64_t reach = *limit - *start - c->second;
            if (std::abs(*limit) > (std::int64_t{1} << 40) || std::abs(*start) > (std::int64_t{1} << 40) ||
                std::abs(c->second) > (std::int64_t{1} << 40))
                continue;
            const std::int64_t first_false = reach <= 0 ? 0 : (reach + *by - 1) / *by;
            most = std::min(most.value_or(first_false + 1), first_false + 1);
        }
        return most;
    }

    // Unrolls a Loop whose trip count is a constant; false (the node kept) for any other form.
    // When its condition stays true, each step's carried values feed the next. When the condition
    // is computed at run time (in the body, or the one the Loop starts with), every step is
    // computed on a running "still going" condition, the AND of those before (once false it stays
    // false), and a Where keeps each carried value of a step that did not run: exact, as ONNX
    // operators have no side effects. Scan outputs then stay refused: their length is the
    // run-time count.
    bool unroll(const onnx::NodeProto& loop, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const onnx::GraphProto* body = graph_attribute(loop, "body");
        if (!body || loop.input_size() < 2 || body->input_size() != loop.input_size() ||
            body->output_size() < loop.input_size() - 1 || body->sparse_initializer_size() > 0)
            return false;
        const int carried = loop.input_size() - 2;
        const int scanned = body->output_size() - 1 - carried;
        if (loop.output_size() != carried + scanned) return false;
        // No trip count: as many steps as the condition allows.
        auto trips = loop.input(0).empty() ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())
                                           : known(loop.input(0), onnx::TensorProto::INT64, loop);
        const auto starts = loop.input(1).empty() ? std::optional<std::int64_t>(1)
                                                  : known(loop.input(1), onnx::TensorProto::BOOL, loop);
        bool stays = false;
        const onnx::NodeProto* condition_maker = constant_condition(loop, *body, stays);
        if (!trips || *trips < 0) return false;
        // Gated: the condition is known only at run time.
        const bool gated = !(starts && stays) && !(starts && *starts == 0);
        if (gated && scanned > 0) return false;
        if (gated)
            if (const auto bound = counted_steps(loop, *body)) trips = std::min(*trips, *bound);
        if (!gated && loop.input(0).empty()) return false;
        const std::int64_t steps = starts && *starts == 0 ? 0 : *trips;
        // A gated step also makes its condition's AND and a Where per carried value.
        const std::int64_t per_step = std::max(body->node_size(), 1) + (gated ? carried + 1 : 0);
        if (steps > kOnnxMaxUnrolledNodes / per_step || (steps == 0 && scanned > 0)) return false;
        // The condition maker is left out when nothing else of the body reads what it makes.
        bool condition_read = gated;
        for (const auto& n : body->node())
            for (const auto& i : n.input()) condition_read = condition_read || (i == body->output(0).name());
        for (int k = 1; k < body->output_size(); ++k) condition_read = condition_read || body->output(k).name() == body->output(0).name();
        if (condition_read) condition_maker = nullptr;

        const std::string base = loop.name().empty() ? loop.output(0) : loop.name();
        const std::string text = fmt::format("{}: {}", model_.filename(), node_text(loop));
        Renames shared;
        for (onnx::TensorProto t : body->initializer()) {
            t.set_name(shared.emplace(t.name(), renamed(t.name())).first->second);
            initialisers_.push_back(std::move(t));
        }
        const std::string truth = onnx_fresh_name(names_, base + "_true");
        add_constant(nodes, onnx_fresh_name(names_, base + "_true"), scalar_tensor(truth, onnx::TensorProto::BOOL, 1));
        // Whether the step about to run runs: true, or a run-time value.
        std::string going = starts ? truth : loop.input(1);
        std::vector<std::string> state(loop.input().begin() + 2, loop.input().end());
        // Gated: the carried values of the last step that ran.
        std::vector<std::string> kept = state;
        std::vector<std::vector<std::string>> scans(static_cast<std::size_t>(scanned));
        std::set<std::string> made;
        for (const auto& n : body->node())
            for (const auto& o : n.output()) made.insert(o);
        for (std::int64_t step = 0; step < steps; ++step) {
            Renames renames = shared;
            const std::string count = onnx_fresh_name(names_, fmt::format("{}_step{}", base, step));
            add_constant(nodes, onnx_fresh_name(names_, count), scalar_tensor(count, onnx::TensorProto::INT64, step));
            renames[body->input(0).name()] = count;
            // A step's results are kept only when it runs, and then its condition input is true.
            renames[body->input(1).name()] = truth;
            for (int j = 0; j < carried; ++j) renames[body->input(2 + j).name()] = state[static_cast<std::size_t>(j)];
            // The last step's carried values are made under the Loop's output names (a gated
            // Loop's by the Wheres).
            std::map<std::string, int> given;
            for (int k = 1; k < body->output_size(); ++k) ++given[body->output(k).name()];
            const bool last = step + 1 == steps;
            if (last && !gated)
                for (int j = 0; j < carried; ++j) {
                    const std::string& out = body->output(1 + j).name();
                    if (!loop.output(j).empty() && made.contains(out) && given[out] == 1) renames.emplace(out, loop.output(j));
                }
            for (const std::string& t : own_tensors(*body))
                if (!renames.contains(t)) renames.emplace(t, step == 0 ? renamed(t) : onnx_fresh_name(names_, t));
            emit(*body, renames, condition_maker, nodes, step > 0);
            auto name_of = [&](const std::string& t) {
                const auto it = renames.find(t);
                return it == renames.end() ? t : it->second;
            };
            // A step reads the values the step before made: when it runs, so did that one. The
            // Loop's outputs are the values of the last step that ran.
            for (int j = 0; j < carried; ++j) {
                const auto at = static_cast<std::size_t>(j);
                state[at] = name_of(body->output(1 + j).name());
                if (!gated || loop.output(j).empty()) continue;
                if (going == truth) {
                    kept[at] = state[at];
                    continue;
                }
                const std::string next = last ? loop.output(j) : onnx_fresh_name(names_, fmt::format("{}_kept{}", state[at], step));
                add_node(nodes, "Where", onnx_fresh_name(names_, fmt::format("{}_keep{}_{}", base, j, step)),
                         {going, state[at], kept[at]}, next);
                selections_.push_back({fmt::format("{}: its condition is computed at run time, so each of its {} steps is "
                                                   "computed and a Where keeps the carried values of the last step run",
                                                   text, steps),
                                       going, fmt::format("its carried value {}", j),
                                       fmt::format("its carried value {} and what step {} makes of it", j, step),
                                       fmt::format("its carried value {}", j), fmt::format("step {}", step), "carried",
                                       state[at], kept[at]});
                kept[at] = next;
            }
            if (gated && !last) {
                // Running on: this step's condition, ANDed with those before.
                const std::string next = name_of(body->output(0).name());
                if (going == truth) going = next;
                else if (next != truth) {
                    const std::string both = onnx_fresh_name(names_, fmt::format("{}_going{}", base, step + 1));
                    add_node(nodes, "And", both, {going, next}, both);
                    going = both;
                }
            }
            for (int k = 0; k < scanned; ++k) scans[static_cast<std::size_t>(k)].push_back(name_of(body->output(1 + carried + k).name()));
        }
        for (int j = 0; j < carried; ++j) {
            unstated_.insert(loop.output(j));
            const std::string& final_value = (gated ? kept : state)[static_cast<std::size_t>(j)];
            if (!loop.output(j).empty() && final_value != loop.output(j))
                add_node(nodes, "Identity", onnx_fresh_name(names_, base + "_final"), {final_value}, loop.output(j));
        }
        // A scan output stacks each step's value along a new first axis.
        for (int k = 0; k < scanned; ++k) {
            const std::string& out = loop.output(carried + k);
            unstated_.insert(out);
            if (!out.empty()) stack(scans[static_cast<std::size_t>(k)], 0, out, nodes);
        }
        return true;
    }

    std::int64_t opset() const {
        const auto o = model_.opsets().find("");
        return o == model_.opsets().end() ? 0 : o->second;
    }

    // `values` stacked along a new axis `axis` into `out`: each unsqueezed, then concatenated.
    void stack(const std::vector<std::string>& values, std::int64_t axis, const std::string& out,
               google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const bool axes_input = opset() >= 13;
        std::string axes;
        if (axes_input) {
            axes = onnx_fresh_name(names_, out + "_axis");
            onnx::TensorProto t;
            t.set_name(axes);
            t.set_data_type(onnx::TensorProto::INT64);
            t.add_dims(1);
            t.add_int64_data(axis);
            add_constant(nodes, onnx_fresh_name(names_, axes), std::move(t));
        }
        std::vector<std::string> parts;
        for (const std::string& v : values) {
            const std::string part = onnx_fresh_name(names_, v + "_stacked");
            onnx::NodeProto* u =
                add_node(nodes, "Unsqueeze", part, axes_input ? std::vector<std::string>{v, axes} : std::vector<std::string>{v}, part);
            if (!axes_input) {
                onnx::AttributeProto* a = u->add_attribute();
                a->set_name("axes");
                a->set_type(onnx::AttributeProto::INTS);
                a->add_ints(axis);
            }
            parts.push_back(part);
        }
        onnx::NodeProto* c = add_node(nodes, "Concat", onnx_fresh_name(names_, out + "_steps"), parts, out);
        onnx::AttributeProto* a = c->add_attribute();
        a->set_name("axis");
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(axis);
    }

    // The slice at `index` of `tensor` along `axis` of `size` elements, the axis dropped: a Gather
    // of a scalar index, a Squeeze of an axis of one (which may be the batch, that a Gather
    // cannot take along).
    std::string take(const std::string& tensor, std::int64_t index, std::int64_t axis, std::int64_t size,
                     google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const std::string out = onnx_fresh_name(names_, fmt::format("{}_at{}", tensor, index));
        const bool squeeze = size == 1;
        const bool axes_input = opset() >= 13;
        std::string operand;
        if (!squeeze || axes_input) {
            auto [it, fresh] = (squeeze ? axes_ : indices_).try_emplace(squeeze ? axis : index);
            if (fresh) {
                it->second = onnx_fresh_name(names_, fmt::format("{}_{}{}", tensor, squeeze ? "axis" : "index", it->first));
                onnx::TensorProto t = scalar_tensor(it->second, onnx::TensorProto::INT64, it->first);
                if (squeeze) t.add_dims(1);
                add_constant(nodes, onnx_fresh_name(names_, it->second), std::move(t));
            }
            operand = it->second;
        }
        onnx::NodeProto* g = add_node(nodes, squeeze ? "Squeeze" : "Gather", out, {tensor}, out);
        if (!operand.empty()) g->add_input(operand);
        if (squeeze && axes_input) return out;
        onnx::AttributeProto* a = g->add_attribute();
        a->set_name(squeeze ? "axes" : "axis");
        if (squeeze) {
            a->set_type(onnx::AttributeProto::INTS);
            a->add_ints(axis);
        } else {
            a->set_type(onnx::AttributeProto::INT);
            a->set_i(axis);
        }
        return out;
    }

    // Unrolls a Scan whose scan inputs' number of steps is known (and, below opset 9, whose
    // sequence lengths are not given or are constants equal to it), up to kOnnxMaxUnrolledNodes
    // body nodes; false (the node kept) otherwise. Each step's copy of the body reads the state
    // the step before gave and the step's slice of each scan input (from the end in reverse);
    // the scan outputs stack the steps' values along their axis (the first step last in reverse).
    // Below opset 9 every tensor has a batch axis first and the body runs for each sample.
    bool unroll_scan(const onnx::NodeProto& scan, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const onnx::GraphProto* body = graph_attribute(scan, "body");
        const auto scanned_in = branch_int(scan, "num_scan_inputs");
        const bool batched = opset() < 9;
        const int lens = batched ? 1 : 0;
        if (!body || !scanned_in || *scanned_in < 1 || body->sparse_initializer_size() > 0) return false;
        const int m = static_cast<int>(*scanned_in);
        const int state = scan.input_size() - lens - m;
        const int scanned_out = body->output_size() - state;
        if (state < 0 || body->input_size() != state + m || scanned_out < 0 || scan.output_size() > state + scanned_out)
            return false;
        const auto size = static_cast<std::size_t>(m);
        const std::vector<std::int64_t> in_dirs = branch_ints(scan, batched ? "directions" : "scan_input_directions", size);
        std::vector<std::int64_t> in_axes = batched ? std::vector<std::int64_t>(size, 0) : branch_ints(scan, "scan_input_axes", size);
        const std::vector<std::int64_t> out_dirs =
            batched ? std::vector<std::int64_t>(static_cast<std::size_t>(scanned_out), 0)
                    : branch_ints(scan, "scan_output_directions", static_cast<std::size_t>(scanned_out));
        std::vector<std::int64_t> out_axes =
            batched ? std::vector<std::int64_t>(static_cast<std::size_t>(scanned_out), 0)
                    : branch_ints(scan, "scan_output_axes", static_cast<std::size_t>(scanned_out));
        const std::string text = fmt::format("{}: {}", model_.filename(), node_text(scan));
        if (in_dirs.size() != size || in_axes.size() != size || out_dirs.size() != static_cast<std::size_t>(scanned_out) ||
            out_axes.size() != static_cast<std::size_t>(scanned_out))
            throw InvalidModelError(fmt::format("{}: its directions or axes do not give one value each scan input and "
                                                "output", text));
        // The steps and the samples, from the scan inputs' sizes.
        std::optional<std::int64_t> steps;
        std::int64_t samples = 1;
        for (int i = 0; i < m; ++i) {
            const std::string& x = scan.input(lens + state + i);
            const auto dims = types().dims(x);
            if (!dims) return false;
            const auto rank = static_cast<std::int64_t>(dims->size());
            auto& axis = in_axes[static_cast<std::size_t>(i)];
            if (batched) axis = 1;
            if (axis < 0) axis += rank;
            if (axis < 0 || axis >= rank || (batched && rank < 2))
                throw InvalidModelError(fmt::format("{}: its scan input '{}' of {} axes has no axis {}", text, x, rank,
                                                    in_axes[static_cast<std::size_t>(i)]));
            const std::int64_t t = (*dims)[static_cast<std::size_t>(axis)];
            if (steps && *steps != t)
                throw InvalidModelError(fmt::format("{}: its scan inputs run over {} and {} steps", text, *steps, t));
            steps = t;
            if (batched) samples = (*dims)[0];
            if (batched) axis = 0;  // of each sample's slice
        }
        if (!steps || *steps < 1 || samples < 1) return false;
        if (batched && scan.input_size() > 0 && !scan.input(0).empty()) {
            const auto it = constants_.find(scan.input(0));
            if (it == constants_.end()) return false;
            const std::vector<std::int64_t> v = model_.tensor_values(*it->second, node_text(scan)).to_int64s();
            if (static_cast<std::int64_t>(v.size()) != samples ||
                std::any_of(v.begin(), v.end(), [&](std::int64_t l) { return l != *steps; }))
                return false;
        }
        if (samples * *steps * std::max(body->node_size(), 1) > kOnnxMaxUnrolledNodes) return false;
        for (int k = 0; k < scanned_out; ++k) {
            auto& axis = out_axes[static_cast<std::size_t>(k)];
            if (axis >= 0) continue;
            const auto& t = body->output(state + k).type();
            if (!t.has_tensor_type() || !t.tensor_type().has_shape()) return false;
            axis += t.tensor_type().shape().dim_size() + 1;
            if (axis < 0) throw InvalidModelError(fmt::format("{}: scan output {} has no axis {}", text, k, axis));
        }

        const std::string base = scan.name().empty() ? scan.output(0) : scan.name();
        Renames shared;
        for (onnx::TensorProto t : body->initializer()) {
            t.set_name(shared.emplace(t.name(), renamed(t.name())).first->second);
            initialisers_.push_back(std::move(t));
        }
        indices_.clear();
        axes_.clear();
        // Per state and per scan output, each sample's result.
        std::vector<std::vector<std::string>> finals(static_cast<std::size_t>(state)),
            stacked(static_cast<std::size_t>(scanned_out));
        bool first = true;
        for (std::int64_t b = 0; b < samples; ++b) {
            std::vector<std::string> states, inputs;
            for (int j = 0; j < state; ++j)
                states.push_back(batched ? take(scan.input(lens + j), b, 0, samples, nodes) : scan.input(lens + j));
            for (int i = 0; i < m; ++i)
                inputs.push_back(batched ? take(scan.input(lens + state + i), b, 0, samples, nodes)
                                         : scan.input(lens + state + i));
            std::vector<std::vector<std::string>> outs(static_cast<std::size_t>(scanned_out));
            for (std::int64_t step = 0; step < *steps; ++step) {
                Renames renames = shared;
                for (int j = 0; j < state; ++j) renames[body->input(j).name()] = states[static_cast<std::size_t>(j)];
                for (int i = 0; i < m; ++i) {
                    const auto at = static_cast<std::size_t>(i);
                    renames[body->input(state + i).name()] =
                        take(inputs[at], in_dirs[at] ? *steps - 1 - step : step, in_axes[at], *steps, nodes);
                }
                for (const std::string& t : own_tensors(*body))
                    if (!renames.contains(t)) renames.emplace(t, first ? renamed(t) : onnx_fresh_name(names_, t));
                emit(*body, renames, nullptr, nodes, !first);
                first = false;
                auto name_of = [&](const std::string& t) {
                    const auto it = renames.find(t);
                    return it == renames.end() ? t : it->second;
                };
                for (int j = 0; j < state; ++j) states[static_cast<std::size_t>(j)] = name_of(body->output(j).name());
                for (int k = 0; k < scanned_out; ++k)
                    outs[static_cast<std::size_t>(k)].push_back(name_of(body->output(state + k).name()));
            }
            for (int j = 0; j < state; ++j) finals[static_cast<std::size_t>(j)].push_back(states[static_cast<std::size_t>(j)]);
            for (int k = 0; k < scanned_out; ++k) {
                auto& o = outs[static_cast<std::size_t>(k)];
                if (out_dirs[static_cast<std::size_t>(k)]) std::reverse(o.begin(), o.end());
                const std::string out = scan.output_size() > state + k ? scan.output(state + k) : std::string();
                if (out.empty()) continue;
                if (!batched) {
                    stack(o, out_axes[static_cast<std::size_t>(k)], out, nodes);
                    continue;
                }
                const std::string sample = onnx_fresh_name(names_, fmt::format("{}_sample{}", out, b));
                stack(o, 0, sample, nodes);
                stacked[static_cast<std::size_t>(k)].push_back(sample);
            }
        }
        for (int j = 0; j < std::min(state, scan.output_size()); ++j) {
            const std::string& out = scan.output(j);
            unstated_.insert(out);
            if (out.empty()) continue;
            if (batched) stack(finals[static_cast<std::size_t>(j)], 0, out, nodes);
            else add_node(nodes, "Identity", onnx_fresh_name(names_, base + "_final"), {finals[static_cast<std::size_t>(j)][0]}, out);
        }
        for (int k = 0; k < scanned_out && state + k < scan.output_size(); ++k) {
            const std::string& out = scan.output(state + k);
            unstated_.insert(out);
            if (batched && !out.empty()) stack(stacked[static_cast<std::size_t>(k)], 0, out, nodes);
        }
        return true;
    }

    OnnxTensorTypes& types() {
        if (!types_) types_ = std::make_unique<OnnxTensorTypes>(model_);
        return *types_;
    }

    // A graph's nodes put in the outer one, their tensors renamed (a nested graph's reads of them
    // too) and their names kept where unique, fresh for a `copy` (a Loop's later steps);
    // `left_out` is not put in.
    void emit(const onnx::GraphProto& g, const Renames& renames, const onnx::NodeProto* left_out,
              google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, bool copy = false) {
        auto name_of = [&](const std::string& t) {
            const auto it = renames.find(t);
            return it == renames.end() ? t : it->second;
        };
        for (const onnx::NodeProto& original : g.node()) {
            if (&original == left_out) continue;
            onnx::NodeProto n = original;
            if (!n.name().empty()) n.set_name(copy ? onnx_fresh_name(names_, n.name()) : renamed(n.name()));
            for (auto& i : *n.mutable_input())
                if (!i.empty()) i = name_of(i);
            for (auto& o : *n.mutable_output())
                if (!o.empty()) o = name_of(o);
            for (auto& a : *n.mutable_attribute()) {
                if (a.has_g()) rename_outer_reads(*a.mutable_g(), renames);
                for (auto& sub : *a.mutable_graphs()) rename_outer_reads(sub, renames);
            }
            *nodes.Add() = std::move(n);
        }
    }

    OnnxModel& model_;
    onnx::GraphProto& g_;
    std::map<std::string, int> defined_;
    std::set<std::string> names_;
    // Tensors known at conversion, by name: initialisers and Constant nodes.
    std::map<std::string, const onnx::TensorProto*> constants_;
    std::vector<onnx::TensorProto> initialisers_;
    std::vector<onnx::ValueInfoProto> infos_;
    // The inlined Ifs' outputs, whose stated types are dropped.
    std::set<std::string> unstated_;
    // A Where put in by the rewriting: the texts its check names it by, and the two sides.
    struct Selection {
        std::string head, condition, unknown, differ, output, then_label, else_label;
        std::string then_tensor, else_tensor;
    };
    std::vector<Selection> selections_;
    // The scalar index and one-axis constants of the Scan being unrolled, by value.
    std::map<std::int64_t, std::string> indices_, axes_;
    std::unique_ptr<OnnxTensorTypes> types_;
};

}  // namespace

void inline_known_branches(OnnxModel& model) {
    if (std::none_of(model.graph().node().begin(), model.graph().node().end(),
                     [](const onnx::NodeProto& n) { return is_if(n) || is_loop(n) || is_scan(n); }))
        return;
    for (int round = 0; round < kMaxInlineRounds; ++round) {
        // Integer and float constants alternate: the expansion of Range computes its trip count in
        // float from an integer difference.
        do fold_integer_constants(model);
        while (fold_control_constants(model));
        fold_constant_masks(model);
        // An If of a condition still unknown once nothing else is inlined is computed both ways.
        if (!SubgraphInline(model).run(false) && !SubgraphInline(model).run(true)) return;
    }
}

}  // namespace corvane
