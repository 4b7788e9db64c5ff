#include "formats/onnx/onnx_old_opsets.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"

namespace corvane {

namespace {

// A tensor's axes as far as known: -1 for an axis of unknown size.
using Dims = std::vector<std::int64_t>;

// Operators whose definition of set 6 only dropped the consumed_inputs hint of set 1 (and
// allowed more element types): the set-1 node means the set-6 one without the attribute.
const std::set<std::string>& consumed_inputs_only() {
    static const std::set<std::string> kOps = {
        "Abs",  "Ceil", "Clip", "Elu", "Exp",        "Floor", "HardSigmoid", "InstanceNormalization",
        "LeakyRelu", "Log", "Max", "Mean", "Min", "Neg", "Reciprocal", "Relu", "Selu", "Sigmoid", "Sqrt", "Sum", "Tanh"};
    return kOps;
}

// Operators with the old limited broadcast (attributes broadcast and axis) until set 7.
const std::set<std::string>& old_broadcast_ops() {
    static const std::set<std::string> kOps = {"Add", "Sub", "Mul", "Div", "Pow",
                                               "And", "Or",  "Xor", "Equal", "Greater", "Less"};
    return kOps;
}

std::string dims_text(const Dims& d) {
    std::vector<std::string> parts;
    for (std::int64_t v : d) parts.push_back(v < 0 ? "?" : std::to_string(v));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

bool fully_known(const Dims& d) {
    for (std::int64_t v : d)
        if (v < 0) return false;
    return true;
}

std::int64_t element_count(const Dims& d) {
    std::int64_t n = 1;
    for (std::int64_t v : d) n *= v;
    return n;
}

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& n, const std::string& name) {
    for (const auto& a : n.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// The values of an integer or float initialiser when each is a whole number (the sizes and
// counts of Split and Tile of set 1 are of the data's own type); none for another type or form.
std::optional<std::vector<std::int64_t>> whole_values(const onnx::TensorProto& t) {
    if (t.data_location() == onnx::TensorProto::EXTERNAL) return std::nullopt;
    std::vector<double> v;
    auto raw = [&]<class T>(T) {
        if (t.raw_data().size() % sizeof(T) != 0) return false;
        std::vector<T> w(t.raw_data().size() / sizeof(T));
        std::memcpy(w.data(), t.raw_data().data(), t.raw_data().size());
        v.assign(w.begin(), w.end());
        return true;
    };
    bool read = true;
    switch (t.data_type()) {
        case onnx::TensorProto::INT64:
            if (t.has_raw_data()) read = raw(std::int64_t{});
            else v.assign(t.int64_data().begin(), t.int64_data().end());
            break;
        case onnx::TensorProto::INT32:
            if (t.has_raw_data()) read = raw(std::int32_t{});
            else v.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        case onnx::TensorProto::FLOAT:
            if (t.has_raw_data()) read = raw(float{});
            else v.assign(t.float_data().begin(), t.float_data().end());
            break;
        case onnx::TensorProto::DOUBLE:
            if (t.has_raw_data()) read = raw(double{});
            else v.assign(t.double_data().begin(), t.double_data().end());
            break;
        default: read = false;
    }
    if (!read) return std::nullopt;
    std::int64_t count = 1;
    for (std::int64_t d : t.dims()) count *= d;
    if (static_cast<std::int64_t>(v.size()) != count) return std::nullopt;
    std::vector<std::int64_t> out;
    for (double x : v) {
        if (!(std::abs(x) <= 1e15) || x != std::floor(x)) return std::nullopt;
        out.push_back(static_cast<std::int64_t>(x));
    }
    return out;
}

void remove_attribute(onnx::NodeProto& n, const std::string& name) {
    auto* attrs = n.mutable_attribute();
    for (int i = attrs->size() - 1; i >= 0; --i)
        if (attrs->Get(i).name() == name) attrs->DeleteSubrange(i, 1);
}

class Reader {
public:
    Reader(onnx::ModelProto& proto, std::int64_t version, const std::string& filename)
        : proto_(proto), version_(version), filename_(filename) {
        collect_names(proto_.graph());
        collect_shapes();
    }

    void run() { rewrite_graph(*proto_.mutable_graph(), true); }

private:
    onnx::ModelProto& proto_;
    std::int64_t version_;
    const std::string& filename_;
    std::set<std::string> names_;
    // Tensors a node or a graph's outputs read.
    std::set<std::string> read_;
    std::map<std::string, Dims> shapes_;
    std::map<std::string, const onnx::TensorProto*> initialisers_;
    // Nodes to place before the node being rewritten, and initialisers to add to the main graph.
    std::vector<onnx::NodeProto> before_;
    std::vector<onnx::TensorProto> new_initialisers_;
    const onnx::NodeProto* node_ = nullptr;

    void collect_names(const onnx::GraphProto& g) {
        for (const auto& v : g.input()) names_.insert(v.name());
        for (const auto& t : g.initializer()) names_.insert(t.name());
        for (const auto& v : g.output()) read_.insert(v.name());
        for (const auto& n : g.node()) {
            for (const auto& o : n.output()) names_.insert(o);
            for (const auto& i : n.input()) read_.insert(i);
            for (const auto& a : n.attribute()) {
                if (a.has_g()) collect_names(a.g());
                for (const auto& sub : a.graphs()) collect_names(sub);
            }
        }
    }

    void note_shapes(const onnx::GraphProto& g) {
        auto take = [&](const onnx::ValueInfoProto& v) {
            if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return;
            Dims d;
            for (const auto& x : v.type().tensor_type().shape().dim()) d.push_back(x.has_dim_value() ? x.dim_value() : -1);
            shapes_.insert_or_assign(v.name(), std::move(d));
        };
        for (const auto& v : g.value_info()) take(v);
        for (const auto& v : g.input()) take(v);
        for (const auto& v : g.output()) take(v);
        for (const auto& t : g.initializer()) shapes_.insert_or_assign(t.name(), Dims(t.dims().begin(), t.dims().end()));
        for (const auto& n : g.node())
            for (const auto& a : n.attribute()) {
                if (a.has_g()) note_shapes(a.g());
                for (const auto& sub : a.graphs()) note_shapes(sub);
            }
    }

    // The shapes the model states, and those ONNX infers at the model's own set (the old
    // broadcast is placed by the inputs' ranks).
    void collect_shapes() {
        note_shapes(proto_.graph());
        onnx_inference_copy(proto_, [&](onnx::ModelProto& copy) {
            try {
                onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance());
                note_shapes(copy.graph());
            } catch (const std::exception&) {
                // The stated shapes alone; a rewrite that needs more refuses by name.
            }
        });
        for (const auto& t : proto_.graph().initializer()) initialisers_[t.name()] = &t;
    }

    std::string fresh_name(const std::string& stem) {
        std::string name = stem;
        for (int k = 1; names_.contains(name); ++k) name = fmt::format("{}_{}", stem, k);
        names_.insert(name);
        return name;
    }

    std::string node_text() const {
        const std::string name = node_->name().empty() && node_->output_size() > 0 ? node_->output(0) : node_->name();
        return fmt::format("{}: node '{}' ({}) of operator set {}", filename_, name, node_->op_type(), version_);
    }

    [[noreturn]] void refuse(const std::string& reason) const {
        throw NotImplementedError(fmt::format("{}: {}", node_text(), reason));
    }

    std::optional<Dims> shape_of(const std::string& name) const {
        const auto it = shapes_.find(name);
        if (it == shapes_.end()) return std::nullopt;
        return it->second;
    }

    std::int64_t int_attribute(const onnx::NodeProto& n, const std::string& name, std::int64_t fallback) const {
        const onnx::AttributeProto* a = find_attribute(n, name);
        if (!a) return fallback;
        if (a->type() != onnx::AttributeProto::INT) refuse(fmt::format("attribute {} is no integer", name));
        return a->i();
    }

    // `name` with `trailing` axes of size 1 appended after its `rank` axes: a copy of an
    // initialiser with the longer dimensions, or an Unsqueeze of set 7 placed before the node.
    std::string with_trailing_ones(const std::string& name, std::int64_t rank, std::int64_t trailing, bool main_graph) {
        if (trailing == 0) return name;
        const auto it = initialisers_.find(name);
        if (main_graph && it != initialisers_.end()) {
            onnx::TensorProto t = *it->second;
            for (std::int64_t k = 0; k < trailing; ++k) t.add_dims(1);
            t.set_name(fresh_name(name + "_aligned"));
            Dims d(t.dims().begin(), t.dims().end());
            shapes_[t.name()] = d;
            new_initialisers_.push_back(t);
            return t.name();
        }
        onnx::NodeProto u;
        u.set_op_type("Unsqueeze");
        u.set_name(fresh_name(name + "_aligned"));
        u.add_input(name);
        u.add_output(fresh_name(name + "_aligned"));
        onnx::AttributeProto* axes = u.add_attribute();
        axes->set_name("axes");
        axes->set_type(onnx::AttributeProto::INTS);
        for (std::int64_t k = 0; k < trailing; ++k) axes->add_ints(rank + k);
        if (const auto s = shape_of(name)) {
            Dims d = *s;
            d.insert(d.end(), static_cast<std::size_t>(trailing), 1);
            shapes_[u.output(0)] = d;
        }
        before_.push_back(u);
        return u.output(0);
    }

    // Add and its kin until set 7: B broadcasts onto A only with broadcast=1, its axes matching
    // A's from `axis` on (from the end without it); set 7 aligns B at the end, so B gains
    // trailing axes of size 1 where `axis` places it earlier.
    void old_broadcast(onnx::NodeProto& n, bool main_graph) {
        const std::int64_t broadcast = int_attribute(n, "broadcast", 0);
        const onnx::AttributeProto* axis_attr = find_attribute(n, "axis");
        std::optional<std::int64_t> axis;
        if (axis_attr) axis = int_attribute(n, "axis", 0);
        remove_attribute(n, "broadcast");
        remove_attribute(n, "axis");
        remove_attribute(n, "consumed_inputs");
        if (n.input_size() != 2) return;
        const std::optional<Dims> a = shape_of(n.input(0));
        const std::optional<Dims> b = shape_of(n.input(1));
        if (broadcast == 0) {
            // Equal shapes only: set 7 computes the same.
            if (a && b && (a->size() != b->size() || (fully_known(*a) && fully_known(*b) && *a != *b)))
                refuse(fmt::format("inputs of shapes {} and {} without broadcast=1 (the set broadcasts only when told)",
                                   dims_text(*a), dims_text(*b)));
            return;
        }
        if (!a || !b)
            refuse("broadcast=1 with inputs of unknown rank: where the second input aligns is not known");
        const auto ra = static_cast<std::int64_t>(a->size());
        const auto rb = static_cast<std::int64_t>(b->size());
        if (rb > ra)
            refuse(fmt::format("the second input of shape {} has more axes than the first {}", dims_text(*b), dims_text(*a)));
        std::int64_t start = ra - rb;
        if (axis) {
            start = *axis < 0 ? *axis + ra : *axis;
            if (start < 0 || start + rb > ra)
                refuse(fmt::format("axis {} places the second input of shape {} outside the first {}", *axis, dims_text(*b),
                                   dims_text(*a)));
        }
        // A one-element B broadcasts wherever it is placed.
        const bool one_element = fully_known(*b) && element_count(*b) == 1;
        if (!one_element)
            for (std::int64_t k = 0; k < rb; ++k) {
                const std::int64_t da = (*a)[static_cast<std::size_t>(start + k)], db = (*b)[static_cast<std::size_t>(k)];
                if (da >= 0 && db >= 0 && db != da && db != 1)
                    refuse(fmt::format("the second input of shape {} does not match the first {} from axis {}", dims_text(*b),
                                       dims_text(*a), start));
            }
        if (one_element) return;
        n.set_input(1, with_trailing_ones(n.input(1), rb, ra - start - rb, main_graph));
    }

    // PRelu until set 7: a slope of one element, of X's shape, or of X's channels (axis 1).
    void prelu(onnx::NodeProto& n, bool main_graph) {
        remove_attribute(n, "consumed_inputs");
        if (n.input_size() != 2) return;
        const std::optional<Dims> x = shape_of(n.input(0));
        const std::optional<Dims> s = shape_of(n.input(1));
        if (!x || !s || !fully_known(*s)) refuse("a slope or input of unknown shape: how the slope is shared is not known");
        if (element_count(*s) == 1 && s->size() <= x->size()) return;
        if (*s == *x) return;
        if (s->size() == 1 && x->size() >= 2 && (*s)[0] == (*x)[1]) {
            n.set_input(1, with_trailing_ones(n.input(1), 1, static_cast<std::int64_t>(x->size()) - 2, main_graph));
            return;
        }
        refuse(fmt::format("a slope of shape {} for an input of shape {} (the set shares a slope of one value, of the "
                           "input's shape or of its channels only)",
                           dims_text(*s), dims_text(*x)));
    }

    // BatchNormalization and Dropout until set 7: is_test=0 asks for the training computation
    // (the batch's statistics, a random drop), which no inference graph computes.
    void test_mode(onnx::NodeProto& n) {
        remove_attribute(n, "consumed_inputs");
        if (int_attribute(n, "is_test", 0) == 0)
            refuse(n.op_type() == "Dropout" ? "is_test=0 asks for a random drop (training); only is_test=1 is read"
                                            : "is_test=0 asks for the batch's own statistics (training); only is_test=1 is read");
        remove_attribute(n, "is_test");
        // From set 7 a BatchNormalization of more than one output is the training form: the
        // outputs after Y, which the test form does not make, are left out.
        if (n.op_type() == "BatchNormalization" && n.output_size() > 1) {
            for (int k = 1; k < n.output_size(); ++k)
                if (!n.output(k).empty() && read_.contains(n.output(k)))
                    refuse(fmt::format("is_test=1 and its output {} '{}' is read, which the test form does not make", k,
                                       n.output(k)));
            while (n.output_size() > 1) n.mutable_output()->RemoveLast();
        }
    }

    void reshape(onnx::NodeProto& n) {
        remove_attribute(n, "consumed_inputs");
        const onnx::AttributeProto* shape = find_attribute(n, "shape");
        if (n.input_size() != 1 || !shape || shape->type() != onnx::AttributeProto::INTS)
            refuse("a Reshape of this set takes its shape from the shape attribute (a list of integers), which it lacks");
        onnx::TensorProto t;
        t.set_name(fresh_name(n.output_size() > 0 ? n.output(0) + "_shape" : "reshape_shape"));
        t.set_data_type(onnx::TensorProto::INT64);
        t.add_dims(shape->ints_size());
        for (std::int64_t v : shape->ints()) t.add_int64_data(v);
        // A Constant node, not an initialiser: it serves a node inside a branch too.
        onnx::NodeProto c;
        c.set_op_type("Constant");
        c.set_name(t.name());
        c.add_output(t.name());
        onnx::AttributeProto* value = c.add_attribute();
        value->set_name("value");
        value->set_type(onnx::AttributeProto::TENSOR);
        *value->mutable_t() = t;
        shapes_[t.name()] = Dims{shape->ints_size()};
        before_.push_back(c);
        n.add_input(t.name());
        remove_attribute(n, "shape");
    }

    void split(onnx::NodeProto& n) {
        if (n.input_size() < 2 || n.input(1).empty()) {
            while (n.input_size() > 1) n.mutable_input()->RemoveLast();
            return;
        }
        const auto it = initialisers_.find(n.input(1));
        if (it == initialisers_.end() || find_attribute(n, "split"))
            refuse("the split sizes come from a computed second input; only sizes held in the model are read");
        const std::optional<std::vector<std::int64_t>> sizes = whole_values(*it->second);
        if (!sizes) refuse("the split sizes' initialiser holds no whole numbers in a form read here");
        onnx::AttributeProto* a = n.add_attribute();
        a->set_name("split");
        a->set_type(onnx::AttributeProto::INTS);
        for (std::int64_t v : *sizes) a->add_ints(v);
        n.mutable_input()->RemoveLast();
    }

    void cast(onnx::NodeProto& n) {
        const onnx::AttributeProto* to = find_attribute(n, "to");
        if (!to || to->type() != onnx::AttributeProto::STRING) refuse("the attribute to is no type name");
        onnx::TensorProto::DataType type{};
        if (!onnx::TensorProto::DataType_Parse(to->s(), &type) || type == onnx::TensorProto::UNDEFINED)
            refuse(fmt::format("the attribute to names no element type ('{}')", to->s()));
        remove_attribute(n, "to");
        onnx::AttributeProto* a = n.add_attribute();
        a->set_name("to");
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(type);
    }

    void lp_pool(onnx::NodeProto& n) {
        const onnx::AttributeProto* p = find_attribute(n, "p");
        if (!p) return;
        if (p->type() != onnx::AttributeProto::FLOAT || p->f() != std::floor(p->f()) || p->f() < 1 || p->f() > 1e6)
            refuse("the norm p is no whole number; later sets take whole numbers only");
        const auto value = static_cast<std::int64_t>(p->f());
        remove_attribute(n, "p");
        onnx::AttributeProto* a = n.add_attribute();
        a->set_name("p");
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(value);
    }

    // Upsample of set 1: width_scale and height_scale of a 4-axis input. Nearest sampling by a
    // whole scale reads alike in both sets; bilinear sampling and fractional scales name no
    // sampling points the later set states the same way.
    void upsample(onnx::NodeProto& n) {
        const onnx::AttributeProto* w = find_attribute(n, "width_scale");
        const onnx::AttributeProto* h = find_attribute(n, "height_scale");
        if (!w || !h || w->type() != onnx::AttributeProto::FLOAT || h->type() != onnx::AttributeProto::FLOAT)
            refuse("it lacks the float attributes width_scale and height_scale");
        const onnx::AttributeProto* mode = find_attribute(n, "mode");
        const std::string m = mode ? mode->s() : "nearest";
        if (m != "nearest")
            refuse(fmt::format("mode '{}' of this set places its samples otherwise than any later set; only nearest "
                               "is read", m));
        for (float f : {w->f(), h->f()})
            if (!(f >= 1.0f && f <= 1024.0f && f == std::floor(f)))
                refuse(fmt::format("the scale {} is no whole number of 1 or more; only whole scales sample alike in "
                                   "later sets", f));
        const std::optional<Dims> x = n.input_size() > 0 ? shape_of(n.input(0)) : std::nullopt;
        if (!x || x->size() != 4) refuse("its input is not known to have 4 axes, the only form this set states");
        const float hs = h->f(), ws = w->f();
        remove_attribute(n, "width_scale");
        remove_attribute(n, "height_scale");
        onnx::AttributeProto* scales = n.add_attribute();
        scales->set_name("scales");
        scales->set_type(onnx::AttributeProto::FLOATS);
        for (float f : {1.0f, 1.0f, hs, ws}) scales->add_floats(f);
    }

    // Tile of set 1: one count of copies along one axis, both inputs; set 6 takes a count per
    // axis. Read when both are initialisers.
    void tile(onnx::NodeProto& n, bool main_graph) {
        if (n.input_size() != 3) refuse("it does not have the three inputs of this set (input, tiles, axis)");
        const auto t = initialisers_.find(n.input(1));
        const auto a = initialisers_.find(n.input(2));
        if (!main_graph || t == initialisers_.end() || a == initialisers_.end())
            refuse("its tiles or axis input is computed; only counts and axes held in the model are read");
        const auto tiles = whole_values(*t->second);
        const auto axis = whole_values(*a->second);
        const std::optional<Dims> x = shape_of(n.input(0));
        if (!tiles || !axis || tiles->size() != 1 || axis->size() != 1)
            refuse("its tiles and axis inputs are no single integers");
        if (!x) refuse("its input's rank is unknown: the counts of set 6 need one per axis");
        const auto rank = static_cast<std::int64_t>(x->size());
        std::int64_t ax = (*axis)[0] < 0 ? (*axis)[0] + rank : (*axis)[0];
        if (ax < 0 || ax >= rank || (*tiles)[0] < 0)
            refuse(fmt::format("axis {} or count {} does not fit an input of {} axes", (*axis)[0], (*tiles)[0], rank));
        onnx::TensorProto repeats;
        repeats.set_name(fresh_name(n.input(1) + "_repeats"));
        repeats.set_data_type(onnx::TensorProto::INT64);
        repeats.add_dims(rank);
        for (std::int64_t k = 0; k < rank; ++k) repeats.add_int64_data(k == ax ? (*tiles)[0] : 1);
        shapes_[repeats.name()] = Dims{rank};
        n.mutable_input()->RemoveLast();
        n.set_input(1, repeats.name());
        new_initialisers_.push_back(repeats);
    }

    void rewrite(onnx::NodeProto& n, int from, int to, bool main_graph) {
        const std::string& op = n.op_type();
        if (consumed_inputs_only().contains(op) && from < 6 && to == 6) {
            remove_attribute(n, "consumed_inputs");
        } else if (old_broadcast_ops().contains(op)) {
            old_broadcast(n, main_graph);
        } else if (op == "Gemm") {
            // Set 7 broadcasts C onto (M, N) always, which the old broadcast=1 asked for; with
            // broadcast=0 C is (M, N) already.
            remove_attribute(n, "broadcast");
        } else if (op == "PRelu") {
            prelu(n, main_graph);
        } else if (op == "BatchNormalization" || op == "Dropout") {
            test_mode(n);
        } else if (op == "AveragePool") {
            // Set 7 added count_include_pad, whose default (0) is the old division by the
            // elements outside the padding.
        } else if (op == "Concat") {
            if (!find_attribute(n, "axis")) {
                onnx::AttributeProto* a = n.add_attribute();
                a->set_name("axis");
                a->set_type(onnx::AttributeProto::INT);
                a->set_i(1);
            }
        } else if (op == "Reshape") {
            reshape(n);
        } else if (op == "Pad") {
            // Set 2 renamed paddings to pads (same order: every axis's start, then every end).
            for (auto& a : *n.mutable_attribute())
                if (a.name() == "paddings") a.set_name("pads");
        } else if (op == "Split") {
            split(n);
        } else if (op == "Cast") {
            cast(n);
        } else if (op == "LpPool" || op == "GlobalLpPool") {
            lp_pool(n);
        } else if (op == "Upsample") {
            upsample(n);
        } else if (op == "Tile") {
            tile(n, main_graph);
        } else if (op == "LSTM" || op == "GRU" || op == "RNN") {
            // output_sequence only told whether the model may leave Y out; set 7 computes the
            // outputs a node lists. GRU's linear_before_reset of set 3 defaults to the old gate.
            remove_attribute(n, "output_sequence");
        } else {
            refuse(fmt::format("its definition changed at operator set {} and its old meaning is not read (the model "
                               "reads when converted to operator set 7 or later)",
                               to));
        }
    }

    void rewrite_graph(onnx::GraphProto& g, bool main_graph) {
        google::protobuf::RepeatedPtrField<onnx::NodeProto> out;
        for (auto& n : *g.mutable_node()) {
            for (auto& a : *n.mutable_attribute()) {
                if (a.has_g()) rewrite_graph(*a.mutable_g(), false);
                for (auto& sub : *a.mutable_graphs()) rewrite_graph(sub, false);
            }
            if (n.domain().empty() || n.domain() == "ai.onnx") {
                const onnx::OpSchema* at7 = onnx::OpSchemaRegistry::Schema(n.op_type(), 7, "");
                const onnx::OpSchema* old = onnx::OpSchemaRegistry::Schema(n.op_type(), static_cast<int>(version_), "");
                node_ = &n;
                if (at7 && !old)
                    throw InvalidModelError(fmt::format("{}: {} is no operator of this set (it came at set {})", node_text(),
                                                        n.op_type(), at7->since_version()));
                // An operator that set 7 does not know is left to the importer, which names it.
                if (at7 && old->since_version() != at7->since_version())
                    rewrite(n, old->since_version(), at7->since_version(), main_graph);
            }
            for (auto& b : before_) *out.Add() = std::move(b);
            before_.clear();
            *out.Add() = std::move(n);
        }
        g.mutable_node()->Swap(&out);
        if (main_graph)
            for (auto& t : new_initialisers_) *g.add_initializer() = std::move(t);
    }
};

}  // namespace

void read_as_opset7(onnx::ModelProto& proto, std::int64_t version, const std::string& filename) {
    Reader(proto, version, filename).run();
    for (auto& op : *proto.mutable_opset_import())
        if (op.domain().empty() || op.domain() == "ai.onnx") op.set_version(7);
}

}  // namespace corvane
