#include "passes/frontend/onnx/onnx_branch_inline.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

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

    // Whether an If was inlined or a Loop unrolled.
    bool run() {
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

    void inline_branch(const onnx::NodeProto& node, bool taken, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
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
        // A tensor a branch node makes, given once as a branch output, takes the If output's name;
        // other outputs (an outer tensor, an initialiser, one tensor given twice) are copied to it.
        std::set<std::string> made;
        for (const auto& n : branch->node())
            for (const auto& o : n.output()) made.insert(o);
        std::map<std::string, int> given;
        for (const auto& o : branch->output()) ++given[o.name()];
        Renames renames;
        for (int k = 0; k < node.output_size(); ++k) {
            const std::string& out = branch->output(k).name();
            if (!node.output(k).empty() && made.contains(out) && given[out] == 1) renames.emplace(out, node.output(k));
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
        for (int k = 0; k < node.output_size(); ++k) {
            const std::string& out = branch->output(k).name();
            if (node.output(k).empty() || name_of(out) == node.output(k)) continue;
            add_node(nodes, "Identity", onnx_fresh_name(names_, (node.name().empty() ? node.output(k) : node.name()) + "_branch"),
                     {name_of(out)}, node.output(k));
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

    // Unrolls a Loop whose trip count is a constant and whose condition stays true; false (the
    // node kept) for any other form.
    bool unroll(const onnx::NodeProto& loop, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const onnx::GraphProto* body = graph_attribute(loop, "body");
        if (!body || loop.input_size() < 2 || loop.input(0).empty() || body->input_size() != loop.input_size() ||
            body->output_size() < loop.input_size() - 1 || body->sparse_initializer_size() > 0)
            return false;
        const int carried = loop.input_size() - 2;
        const int scanned = body->output_size() - 1 - carried;
        if (loop.output_size() != carried + scanned) return false;
        const auto trips = known(loop.input(0), onnx::TensorProto::INT64, loop);
        const auto starts = loop.input(1).empty() ? std::optional<std::int64_t>(1)
                                                  : known(loop.input(1), onnx::TensorProto::BOOL, loop);
        bool stays = false;
        const onnx::NodeProto* condition_maker = constant_condition(loop, *body, stays);
        if (!trips || *trips < 0 || !starts || !stays) return false;
        const std::int64_t steps = *starts ? *trips : 0;
        if (steps * std::max(body->node_size(), 1) > kOnnxMaxUnrolledNodes || (steps == 0 && scanned > 0)) return false;
        // The condition maker is left out when nothing else of the body reads what it makes.
        bool condition_read = false;
        for (const auto& n : body->node())
            for (const auto& i : n.input()) condition_read = condition_read || (i == body->output(0).name());
        for (int k = 1; k < body->output_size(); ++k) condition_read = condition_read || body->output(k).name() == body->output(0).name();
        if (condition_read) condition_maker = nullptr;

        const std::string base = loop.name().empty() ? loop.output(0) : loop.name();
        Renames shared;
        for (onnx::TensorProto t : body->initializer()) {
            t.set_name(shared.emplace(t.name(), renamed(t.name())).first->second);
            initialisers_.push_back(std::move(t));
        }
        const std::string truth = onnx_fresh_name(names_, base + "_true");
        add_constant(nodes, onnx_fresh_name(names_, base + "_true"), scalar_tensor(truth, onnx::TensorProto::BOOL, 1));
        std::vector<std::string> state(loop.input().begin() + 2, loop.input().end());
        std::vector<std::vector<std::string>> scans(static_cast<std::size_t>(scanned));
        std::set<std::string> made;
        for (const auto& n : body->node())
            for (const auto& o : n.output()) made.insert(o);
        for (std::int64_t step = 0; step < steps; ++step) {
            Renames renames = shared;
            const std::string count = onnx_fresh_name(names_, fmt::format("{}_step{}", base, step));
            add_constant(nodes, onnx_fresh_name(names_, count), scalar_tensor(count, onnx::TensorProto::INT64, step));
            renames[body->input(0).name()] = count;
            renames[body->input(1).name()] = truth;
            for (int j = 0; j < carried; ++j) renames[body->input(2 + j).name()] = state[static_cast<std::size_t>(j)];
            // The last step's carried values are made under the Loop's output names.
            std::map<std::string, int> given;
            for (int k = 1; k < body->output_size(); ++k) ++given[body->output(k).name()];
            if (step + 1 == steps)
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
            for (int j = 0; j < carried; ++j) state[static_cast<std::size_t>(j)] = name_of(body->output(1 + j).name());
            for (int k = 0; k < scanned; ++k) scans[static_cast<std::size_t>(k)].push_back(name_of(body->output(1 + carried + k).name()));
        }
        for (int j = 0; j < carried; ++j) {
            unstated_.insert(loop.output(j));
            if (!loop.output(j).empty() && state[static_cast<std::size_t>(j)] != loop.output(j))
                add_node(nodes, "Identity", onnx_fresh_name(names_, base + "_final"), {state[static_cast<std::size_t>(j)]},
                         loop.output(j));
        }
        // A scan output stacks each step's value along a new first axis.
        std::int64_t opset = 0;
        if (const auto o = model_.opsets().find(""); o != model_.opsets().end()) opset = o->second;
        std::string axis;
        for (int k = 0; k < scanned; ++k) {
            const std::string& out = loop.output(carried + k);
            unstated_.insert(out);
            if (out.empty()) continue;
            if (opset >= 13 && axis.empty()) {
                axis = onnx_fresh_name(names_, base + "_axis0");
                onnx::TensorProto t;
                t.set_name(axis);
                t.set_data_type(onnx::TensorProto::INT64);
                t.add_dims(1);
                t.add_int64_data(0);
                add_constant(nodes, onnx_fresh_name(names_, axis), std::move(t));
            }
            std::vector<std::string> parts;
            for (const std::string& v : scans[static_cast<std::size_t>(k)]) {
                const std::string part = onnx_fresh_name(names_, v + "_stacked");
                onnx::NodeProto* u = add_node(nodes, "Unsqueeze", part, opset >= 13 ? std::vector<std::string>{v, axis}
                                                                                     : std::vector<std::string>{v}, part);
                if (opset < 13) {
                    onnx::AttributeProto* a = u->add_attribute();
                    a->set_name("axes");
                    a->set_type(onnx::AttributeProto::INTS);
                    a->add_ints(0);
                }
                parts.push_back(part);
            }
            onnx::NodeProto* c = add_node(nodes, "Concat", onnx_fresh_name(names_, out + "_steps"), parts, out);
            onnx::AttributeProto* a = c->add_attribute();
            a->set_name("axis");
            a->set_type(onnx::AttributeProto::INT);
            a->set_i(0);
        }
        return true;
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
};

}  // namespace

void inline_known_branches(OnnxModel& model) {
    if (std::none_of(model.graph().node().begin(), model.graph().node().end(),
                     [](const onnx::NodeProto& n) { return is_if(n) || is_loop(n); }))
        return;
    for (int round = 0; round < kMaxInlineRounds; ++round) {
        fold_integer_constants(model);
        fold_constant_masks(model);
        if (!SubgraphInline(model).run()) return;
    }
}

}  // namespace corvane
