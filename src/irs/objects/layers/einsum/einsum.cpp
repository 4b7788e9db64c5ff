#include "irs/objects/layers/einsum/einsum.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

AILayerDescription as_einsum(AILayerDescription d) {
    d.layer_type = AILayerType::EINSUM;
    return d;
}

bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }


bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string EinsumEquation::explicit_form(const std::string& equation, const std::string& layer_name,
                                          const std::vector<std::optional<std::size_t>>& ranks) {
    auto refuse = [&](const std::string& why) {
        return NotImplementedError(fmt::format("Einsum {}: equation '{}' {}", layer_name, equation, why));
    };
    auto invalid = [&](const std::string& why) {
        return InvalidModelError(fmt::format("Einsum {}: equation '{}' {}", layer_name, equation, why));
    };
    std::string e;
    for (char c : equation)
        if (c != ' ' && c != '\t') e += c;
    const auto arrow = e.find("->");
    std::vector<std::string> terms;
    const std::string ins = e.substr(0, arrow);
    for (std::size_t start = 0;;) {
        const auto comma = ins.find(',', start);
        terms.push_back(ins.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string out = arrow == std::string::npos ? std::string() : e.substr(arrow + 2);
    // Letters for the ellipsis: capitals the equation leaves free.
    std::string fresh;
    for (char c = 'A'; c <= 'Z'; ++c)
        if (!has(e, c)) fresh += c;
    std::optional<std::size_t> dots;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const auto at = terms[k].find("...");
        if (at == std::string::npos) continue;
        if (terms[k].find("...", at + 3) != std::string::npos)
            throw invalid(fmt::format("has two ellipses in the term '{}'", terms[k]));
        if (k >= ranks.size() || !ranks[k])
            throw refuse(fmt::format("has an ellipsis over operand {}, whose rank is not known", k + 1));
        const std::size_t letters = terms[k].size() - 3;
        if (*ranks[k] < letters)
            throw invalid(fmt::format("names {} axes in the term '{}' of an operand of rank {}", letters, terms[k],
                                      *ranks[k]));
        const std::size_t n = *ranks[k] - letters;
        if (dots && *dots != n)
            throw refuse(fmt::format("has ellipses of {} and {} axes (an ellipsis that broadcasts is not supported)",
                                     *dots, n));
        if (n > fresh.size()) throw refuse("has an ellipsis of more axes than free letters");
        dots = n;
        terms[k].replace(at, 3, fresh.substr(0, n));
    }
    const std::string lead = dots ? fresh.substr(0, *dots) : std::string();
    if (arrow == std::string::npos) {
        // Implicit: the ellipsis, then every letter seen once.
        std::map<char, int> seen;
        for (std::size_t k = 0; k < terms.size(); ++k) {
            const std::string& t = terms[k];
            for (char c : t)
                if (!has(lead, c)) ++seen[c];
        }
        out = lead;
        for (const auto& [c, n] : seen)
            if (n == 1) out += c;
    } else if (const auto at = out.find("..."); at != std::string::npos) {
        if (!dots) throw invalid("has an ellipsis in its output only");
        out.replace(at, 3, lead);
    } else if (dots && *dots > 0) {
        // numpy would sum the ellipsis axes; ONNX Runtime refuses the form.
        throw refuse("has an ellipsis in its operands but none in its output (a sum over the ellipsis axes is not "
                     "supported)");
    }
    std::string r;
    for (std::size_t k = 0; k < terms.size(); ++k) r += (k ? "," : "") + terms[k];
    return r + "->" + out;
}

EinsumEquation EinsumEquation::parse(const std::string& equation, const std::string& layer_name,
                                     const std::string& shown, std::size_t lead) {
    auto refuse = [&](const std::string& why) {
        return NotImplementedError(
            fmt::format("Einsum {}: equation '{}' {}", layer_name, shown.empty() ? equation : shown, why));
    };
    std::string e;
    for (char c : equation)
        if (c != ' ' && c != '\t') e += c;
    if (e.find("...") != std::string::npos) throw refuse("has an ellipsis (only explicit letters are supported)");
    const auto arrow = e.find("->");
    if (arrow == std::string::npos) throw refuse("has no output term (\"->\")");
    const std::string ins = e.substr(0, arrow);
    EinsumEquation q;
    q.out = e.substr(arrow + 2);
    const auto comma = ins.find(',');
    if (comma == std::string::npos || ins.find(',', comma + 1) != std::string::npos || has(q.out, ',') ||
        has(q.out, '-'))
        throw refuse("does not have two operands and one output (only a product of two operands is supported)");
    q.a = ins.substr(0, comma);
    q.b = ins.substr(comma + 1);
    for (const std::string* t : {&q.a, &q.b, &q.out}) {
        for (char c : *t)
            if (!is_letter(c)) throw refuse(fmt::format("has the character '{}'", c));
        for (std::size_t i = 0; i < t->size(); ++i)
            if (t->find((*t)[i], i + 1) != std::string::npos)
                throw refuse(fmt::format("repeats the letter '{}' in the term '{}' (a diagonal of two operands; "
                                         "one operand's is supported)",
                                         (*t)[i], *t));
    }
    // A second operand of two letters (the sum and the columns) is one matrix for every entry of
    // the stack, as a MatMul broadcasts it (a dense layer's kernel).
    q.shared_matrix =
        q.b.size() == 2 && q.a.size() == q.out.size() && (q.a.size() == 3 + lead || q.a.size() == 4 + lead);
    q.lead = lead;
    // Behind lead letters, the second operand may lack the model's batch letter the first and the
    // output hold (it had a batch of one, broadcast): checked once the letters are sorted.
    const bool one_short =
        lead > 0 && !q.shared_matrix && q.b.size() + 1 == q.out.size() && q.a.size() == q.out.size();
    // The rewrite's axis table holds four axes (the batch of one outside them where a model batch
    // became a data axis); three letters each make the same product with one stack letter.
    if (!q.shared_matrix && ((!one_short && (q.a.size() != q.b.size() || q.a.size() != q.out.size())) ||
                             q.out.size() < 3 + lead || q.out.size() > 4 + lead))
        throw refuse(fmt::format("has terms of {}, {} and {} letters (three or four letters each are supported)",
                                 q.a.size() - lead, q.b.size() - (q.shared_matrix ? 0 : lead), q.out.size() - lead));
    std::string rows, columns, sums;
    for (char c : q.out) {
        if (!has(q.a, c) && !has(q.b, c)) throw refuse(fmt::format("has the output letter '{}' in no operand", c));
        if (has(q.a, c) && has(q.b, c)) q.stack += c;
        else if (has(q.a, c)) rows += c;
        else columns += c;
    }
    for (char c : q.a)
        if (!has(q.out, c)) {
            if (!has(q.b, c)) throw refuse(fmt::format("sums the letter '{}' of one operand only", c));
            sums += c;
        }
    for (char c : q.b)
        if (!has(q.out, c) && !has(q.a, c)) throw refuse(fmt::format("sums the letter '{}' of one operand only", c));
    if (q.shared_matrix && q.stack.empty() && rows.size() > 1) {
        // The first operand's own letters but the last are the stack.
        q.stack = rows.substr(0, rows.size() - 1);
        rows = rows.substr(rows.size() - 1);
    }
    if (one_short) {
        // The broadcast letter: right behind the lead letters in the output and in the first
        // operand, one of its own.
        const char x = q.out[lead];
        if (rows.size() != 2 || rows[0] != x || q.a[lead] != x)
            throw refuse(fmt::format("has terms of {}, {} and {} letters (three or four letters each are supported)",
                                     q.a.size() - lead, q.b.size() - lead, q.out.size() - lead));
        q.broadcast = x;
        rows.erase(0, 1);
    }
    if (rows.size() != 1 || columns.size() != 1 || sums.size() != 1)
        throw refuse("is no batched matrix product (one letter of each operand's own and one summed letter are "
                     "supported)");
    // A term led by another letter than the output moves the model's batch axis: the batch-of-one
    // rewrite makes that batch a data axis and the transposes then move it (refused there for a
    // batch of one, which has no data axis to move).
    q.batch_letter_moved = q.a[0] != q.out[0] || (!q.shared_matrix && q.b[0] != q.out[0]);
    q.rows = rows[0];
    q.columns = columns[0];
    q.sum = sums[0];
    return q;
}

namespace {

// `stack` with the broadcast letter `x` (none: 0) put right behind its first `lead` letters.
std::string with_broadcast(const std::string& stack, std::size_t lead, char x) {
    if (!x) return stack;
    return stack.substr(0, lead) + x + stack.substr(lead);
}

}  // namespace

std::string EinsumEquation::a_order() const { return with_broadcast(stack, lead, broadcast) + rows + sum; }

std::string EinsumEquation::b_order() const { return (shared_matrix ? std::string() : stack) + sum + columns; }

std::string EinsumEquation::product_order() const { return with_broadcast(stack, lead, broadcast) + rows + columns; }

std::vector<std::int64_t> EinsumEquation::permutation(const std::string& term, const std::string& order) {
    std::vector<std::int64_t> p;
    for (char c : order) p.push_back(static_cast<std::int64_t>(term.find(c)));
    return p;
}

Einsum::Einsum(AILayerDescription description)
    : AILayer(as_einsum(std::move(description)), {"equation"},
              std::vector<std::string>{"onnx_equation", "batch_letters"}) {}

const std::string& Einsum::equation() const { return get_attribute("equation").as_string(); }

EinsumEquation Einsum::parsed() const {
    const Value& text = get_attribute("onnx_equation", Value());
    const Value& lead = get_attribute("batch_letters", Value());
    return EinsumEquation::parse(equation(), get_name(),
                                 text.is_string() ? text.as_string() + "' read as '" + equation() : std::string(),
                                 lead.is_string() ? lead.as_string().size() : 0);
}

bool Einsum::_optimize_add_batch_one() {
    const ShapeList before = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    const std::int64_t batch = !outs.empty() && outs[0] ? outs[0]->get_value(AIShapeMap::BATCH, 1) : 1;
    const EinsumEquation q = parsed();
    // A batch letter moved out of first place is a data axis only where every term's leading
    // axis holds more than one element (each then becomes a data axis behind a batch of one).
    auto moved_refused = [&] {
        std::string shapes;
        for (const auto& s : before) shapes += (shapes.empty() ? "" : " and ") + (s ? s->str() : "?");
        return NotImplementedError(fmt::format("NOT IMPLEMENTED: Einsum {}: equation '{}' over operands {}: a term "
                                               "led by a letter of one element moves it out of first place (a batch "
                                               "letter that moves is supported where every term leads with more "
                                               "than one element)",
                                               get_name(), equation(), shapes));
    };
    if (batch <= 1) {
        if (q.batch_letter_moved) throw moved_refused();
        return _base_optimize_add_batch_one();
    }
    // Each operand whose term the output's first letter leads holds the output's batch, as a
    // data axis; a second operand of a batch of one is broadcast over it (its first letter then
    // that of the batch of one, the matrix product broadcasting it). A two-letter constant (a
    // dense kernel) has no batch. An operand led by another letter than the output holds a batch
    // of its own, a data axis too. Anything else broadcasts a batch another way.
    std::string widened_terms[2];
    for (std::size_t k = 0; k < before.size() && k < 2; ++k) {
        const std::string& term = k == 0 ? q.a : q.b;
        const bool kernel = k == 1 && q.shared_matrix;
        const std::int64_t own = before[k] ? before[k]->get_value(AIShapeMap::BATCH, 1) : 0;
        if (kernel) continue;
        if (own == batch && !term.empty() && term[0] == q.out[0]) {
            widened_terms[k] = term;
            continue;
        }
        if (q.batch_letter_moved && !term.empty() && term[0] != q.out[0]) {
            if (own <= 1) throw moved_refused();
            widened_terms[k] = term;
            continue;
        }
        if (k == 1 && own == 1 && !term.empty() && term[0] == q.out[0] && before[0] &&
            before[0]->get_value(AIShapeMap::BATCH, 1) == batch) {
            widened_terms[k] = term.substr(1);
            continue;
        }
        {
            std::string shapes;
            for (const auto& s : before) shapes += (shapes.empty() ? "" : " and ") + (s ? s->str() : "?");
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Einsum {}: equation '{}' over operands {}: a batch "
                                                  "of {} that not every operand holds (a batch that broadcasts is not "
                                                  "supported)",
                                                  get_name(), equation(), shapes, batch));
        }
    }
    (void)_base_optimize_add_batch_one();
    // The batch of one gets a leading letter of its own in every term but a dense kernel's.
    const std::string& e = equation();
    char fresh = 0;
    for (char c = 'z'; c >= 'a' && !fresh; --c)
        if (!has(e, c)) fresh = c;
    for (char c = 'Z'; c >= 'A' && !fresh; --c)
        if (!has(e, c)) fresh = c;
    if (!fresh)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Einsum {}: equation '{}' leaves no letter for a batch "
                                              "above one",
                                              get_name(), e));
    const std::string widened = std::string(1, fresh) + widened_terms[0] + "," +
                                (q.shared_matrix ? q.b : std::string(1, fresh) + widened_terms[1]) + "->" + fresh + q.out;
    const Value& lead = get_attribute("batch_letters", Value());
    const Value& text = get_attribute("onnx_equation", Value());
    if (!text.is_string()) set_attribute("onnx_equation", Value(e));
    set_attribute("equation", Value(widened));
    set_attribute("batch_letters", Value((lead.is_string() ? lead.as_string() : std::string()) + fresh));
    return true;
}

std::optional<ValueMap> Einsum::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || !in_shapes[0] || out_shapes.empty() || !out_shapes[0]) return std::nullopt;
    const EinsumEquation q = parsed();
    const std::int64_t sum = in_shapes[0]->get_values()[q.a.find(q.sum)];
    return _to_complexity(out_shapes[0]->get_sample_size() * sum);
}

void Einsum::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) {}

AILayer::ComputedShapes Einsum::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>&) {
    if (input_shapes.size() != 2 || !input_shapes[0] || !input_shapes[1])
        throw InvalidModelError(fmt::format("Einsum {} has {} inputs, 2 expected", get_name(), input_shapes.size()));
    const EinsumEquation q = parsed();
    std::map<char, std::int64_t> size;
    for (const auto& [term, shape] : {std::pair{q.a, input_shapes[0]}, std::pair{q.b, input_shapes[1]}}) {
        if (shape->size() != term.size())
            throw InvalidModelError(fmt::format("Einsum {}: the term '{}' of equation '{}' names {} axes of the input {}",
                                                get_name(), term, equation(), term.size(), to_string(*shape)));
        for (std::size_t i = 0; i < term.size(); ++i) {
            const std::int64_t v = shape->get_values()[i];
            const auto [it, fresh] = size.emplace(term[i], v);
            // The letter leading both operands (the model's batch), or another letter of the stack
            // (the one key of multi-query attention over every head), may be one in one of them:
            // that operand is broadcast over it, as the matrix product broadcasts a stack of one.
            const bool batch_letter =
                (i == 0 && q.a[0] == q.b[0] && q.b[0] == term[0]) || (i > 0 && has(q.stack, term[i]));
            if (!fresh && it->second != v && batch_letter && (it->second == 1 || v == 1)) {
                it->second = std::max(it->second, v);
            } else if (!fresh && it->second != v) {
                throw InvalidModelError(fmt::format("Einsum {}: the letter '{}' of equation '{}' is {} in one operand and "
                                                    "{} in the other",
                                                    get_name(), term[i], equation(), it->second, v));
            }
        }
    }
    ShapeValues values;
    for (char c : q.out) values.push_back(size.at(c));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(values, input_shapes[0]->get_shape_map())};
    return out;
}

void Einsum::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(
        fmt::format("Einsum {}: it runs as transposes and a matrix product, and the rewrite into them did not run",
                    get_name()));
}

std::vector<std::string> Einsum::get_c_functions() const {
    throw NotImplementedError(fmt::format("C kernel of Einsum {}: it runs as transposes and a matrix product", get_name()));
}

std::pair<std::vector<std::string>, std::vector<CConf>> Einsum::render_layer_params(const CConf&) {
    (void)get_c_functions();
    return {{}, {}};
}

namespace {

// A record of the layer `type` (the ONNX operator `original`) with the attributes `attrs`.
AILayerDescription described(const std::string& name, AILayerType type, const char* original,
                             std::initializer_list<std::pair<const char*, Value>> attrs) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_layer_type = original;
    d.attributes = std::make_shared<ValueMap>();
    for (const auto& [key, value] : attrs) d.attributes->insert_or_assign(key, value);
    return d;
}

AILayerDescription transpose_description(const std::string& name, const std::vector<std::int64_t>& perm) {
    return described(name, AILayerType::TRANSPOSE, "Transpose",
                     {{"dl_remapping", Value(perm)},
                      {"transpose_shape_map", Value(false)},
                      {"original_transpose_input", Value(false)},
                      {"original_transpose_output", Value(false)}});
}

Value int_list(const std::vector<std::int64_t>& v) {
    ValueList out;
    for (auto e : v) out.emplace_back(e);
    return Value(std::move(out));
}

bool is_identity(const std::vector<std::int64_t>& perm) {
    for (std::size_t i = 0; i < perm.size(); ++i)
        if (perm[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

AILayerDescription reshape_description(const std::string& name, const std::vector<std::int64_t>& to) {
    return described(name, AILayerType::RESHAPE, "Reshape",
                     {{"onnx_op", Value(std::string("Reshape"))},
                      {"allowzero", Value(std::int64_t{0})},
                      {"onnx_shape", int_list(to)}});
}

AILayerDescription mul_description(const std::string& name, const OnnxImportCall& call) {
    AILayerDescription mul = described(name, AILayerType::ELTWISE, "Mul", {{"operation", Value(std::string("mul"))}});
    for (const auto& [port, format] : call.formats) mul.formats.insert_or_assign(port, format);
    return mul;
}

// A letter repeated in `term` (an operand of `dims`) keeps only its diagonal: its two axes
// moved last (a Transpose), merged into one of n*n (a Reshape), and every (n+1)-th element of
// that axis kept (a Slice), which leaves the letter once, last. Repeats until no letter repeats;
// returns the term left and appends the layers.
std::string diagonals(const std::string& name, std::string term, const std::optional<std::vector<std::int64_t>>& shape,
                      const std::string& shown, std::vector<AILayerDescription>& layers) {
    std::vector<std::int64_t> dims;
    for (int k = 0;; ++k) {
        std::size_t p = 0, q = std::string::npos;
        for (; p < term.size(); ++p)
            if ((q = term.find(term[p], p + 1)) != std::string::npos) break;
        if (q == std::string::npos) return term;
        if (k == 0) {
            if (!shape)
                throw NotImplementedError(fmt::format("Einsum {}: equation '{}' takes a diagonal of an operand of "
                                                      "unknown shape",
                                                      name, shown));
            dims = *shape;
            if (dims.size() != term.size())
                throw InvalidModelError(fmt::format("Einsum {}: equation '{}' names {} axes of an operand of rank {}",
                                                    name, shown, term.size(), dims.size()));
        }
        const std::int64_t n = dims[p];
        if (dims[q] != n)
            throw InvalidModelError(fmt::format("Einsum {}: equation '{}' repeats the letter '{}' over axes of {} and {}",
                                                name, shown, term[p], n, dims[q]));
        std::vector<std::int64_t> perm;
        std::string rest;
        std::vector<std::int64_t> rest_dims;
        for (std::size_t i = 0; i < term.size(); ++i)
            if (i != p && i != q) {
                perm.push_back(static_cast<std::int64_t>(i));
                rest += term[i];
                rest_dims.push_back(dims[i]);
            }
        perm.push_back(static_cast<std::int64_t>(p));
        perm.push_back(static_cast<std::int64_t>(q));
        const std::string step = fmt::format("{}_diagonal{}", name, k);
        if (!is_identity(perm)) layers.push_back(transpose_description(step + "_transpose", perm));
        // A term of the repeated letter alone gets a leading axis of one: the slice steps along
        // an axis after the first.
        const bool alone = rest.empty();
        std::vector<std::int64_t> merged = alone ? std::vector<std::int64_t>{1} : rest_dims;
        merged.push_back(n * n);
        auto reshape = [&](const std::string& layer_name, const std::vector<std::int64_t>& to) {
            layers.push_back(reshape_description(layer_name, to));
        };
        reshape(step + "_reshape", merged);
        layers.push_back(described(alone ? step + "_slice" : step, AILayerType::SLICE, "Slice",
                                   {{"orig_axes", int_list({static_cast<std::int64_t>(merged.size() - 1)})},
                                    {"orig_starts", int_list({0})},
                                    {"orig_ends", int_list({n * n})},
                                    {"orig_steps", int_list({n + 1})}}));
        if (alone) reshape(step, {n});
        term = rest + term[p];
        dims = rest_dims;
        dims.push_back(n);
    }
}

// One operand: the layers its equation amounts to (the diagonal of a repeated letter, a sum over
// the letters the output drops, then a transpose into the output's order; none for the same
// order), or a refusal by name.
std::vector<AILayerDescription> one_operand(const std::string& name, const std::string& equation,
                                            const std::string& shown,
                                            const std::optional<std::vector<std::int64_t>>& shape) {
    auto refuse = [&](const std::string& why) {
        return NotImplementedError(fmt::format("Einsum {}: equation '{}' {}", name, shown, why));
    };
    const auto arrow = equation.find("->");
    std::string a = equation.substr(0, arrow);
    const std::string out = equation.substr(arrow + 2);
    for (const std::string* t : {static_cast<const std::string*>(&a), &out})
        for (std::size_t i = 0; i < t->size(); ++i)
            if (!is_letter((*t)[i])) throw refuse(fmt::format("has the character '{}'", (*t)[i]));
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out.find(out[i], i + 1) != std::string::npos)
            throw InvalidModelError(fmt::format("Einsum {}: equation '{}' repeats the letter '{}' in its output", name,
                                                shown, out[i]));
    std::vector<AILayerDescription> layers;
    a = diagonals(name, a, shape, shown, layers);
    std::string kept;
    ValueList dropped;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (has(out, a[i])) kept += a[i];
        else dropped.emplace_back(static_cast<std::int64_t>(i));
    }
    for (char c : out)
        if (!has(a, c))
            throw InvalidModelError(fmt::format("Einsum {}: equation '{}' has the output letter '{}' in no operand", name,
                                                shown, c));
    const std::vector<std::int64_t> perm = EinsumEquation::permutation(kept, out);
    if (!dropped.empty()) {
        layers.push_back(described(name + "_sum", AILayerType::REDUCE, "ReduceSum",
                                   {{"operation", Value(std::string("sum"))},
                                    {"keepdims", Value(std::int64_t{0})},
                                    {"onnx_axes", Value(true)},
                                    {"orig_axes", Value(std::move(dropped))}}));
    }
    if (!is_identity(perm)) layers.push_back(transpose_description(name, perm));
    // The last layer gives the node's output and takes its name.
    if (!layers.empty()) layers.back().name = name;
    return layers;
}

// The term `diagonals` leaves: each repeated letter once, moved last.
std::string after_diagonals(std::string term) {
    for (;;) {
        std::size_t p = 0, q = std::string::npos;
        for (; p < term.size(); ++p)
            if ((q = term.find(term[p], p + 1)) != std::string::npos) break;
        if (q == std::string::npos) return term;
        std::string rest;
        for (std::size_t i = 0; i < term.size(); ++i)
            if (i != p && i != q) rest += term[i];
        term = rest + term[p];
    }
}

// The first record of a chain reads `from` (chain_records: K >= 0 record K, K < 0 node input -K-1).
void reads(AILayerDescription& d, const std::vector<std::int64_t>& from) {
    if (!d.attributes) d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("chain_records", int_list(from));
}

// Appends `l`, a layer of operand `k`'s chain in that operand's format, reading `source` (as
// chain_records counts), which then names it.
void chain_operand(std::vector<AILayerDescription>& records, std::int64_t& source, AILayerDescription l,
                   const OnnxImportCall& call, int k) {
    if (const auto it = call.formats.find("in_" + std::to_string(k)); it != call.formats.end()) {
        l.formats.insert_or_assign("in_0", it->second);
        l.formats.insert_or_assign("out_0", it->second);
    }
    reads(l, {source});
    records.push_back(std::move(l));
    source = static_cast<std::int64_t>(records.size()) - 1;
}

// Letters that travel together: `x` then `y` side by side in every term that holds either, `x`
// after the first axis (the batch stays its own). A run that takes in the channels is merged in
// the model's order: the code lays a channel-last buffer out so around the Reshape. Returns each
// term with every such run written as its first letter.
std::vector<std::string> grouped_terms(const std::vector<std::string>& terms) {
    auto joins = [&](char x, char y) {
        for (const auto& t : terms) {
            const auto px = t.find(x), py = t.find(y);
            if (px == std::string::npos && py == std::string::npos) continue;
            if (px == std::string::npos || py != px + 1 || px < 1) return false;
        }
        return true;
    };
    std::vector<std::string> out = terms;
    for (auto& t : out) {
        std::string g;
        for (std::size_t i = 0; i < t.size(); ++i)
            if (i == 0 || !joins(t[i - 1], t[i])) g += t[i];
        t = g;
    }
    return out;
}

// Two operands with no letter of all three terms (no stack), each letter in two terms, at least
// one summed: a product of matrices ('ij,jk->ik'), a sum over several letters ('abc,bcd->ad',
// a tensordot), a matrix by a vector ('ij,j->i', 'i,ij->j': an operand with no letter of its own
// is a matrix of one row or column) or the sum of all products ('ij,ji->'). Each operand is laid
// out as its letters of the output, then the summed ones (the second: the summed, then its own)
// and reshaped to one matrix behind a stack of one; the product of those, then a Reshape to the
// output's letters and a transpose into its order. nullopt for any other form.
std::optional<std::vector<AILayerDescription>> matrix_product(const OnnxImportCall& call, const std::string& written,
                                                              const std::string& shown) {
    const std::string& name = call.layer_name;
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || written.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    const std::string t[2] = {written.substr(0, comma), written.substr(comma + 1, arrow - comma - 1)};
    const std::string out = written.substr(arrow + 2);
    std::string rows, sums, columns;
    for (char c : t[0]) {
        if (!is_letter(c) || std::count(t[0].begin(), t[0].end(), c) != 1) return std::nullopt;
        if (has(t[1], c) == has(out, c)) return std::nullopt;  // a stack letter, or one of its own summed
        (has(out, c) ? rows : sums) += c;
    }
    for (char c : t[1]) {
        if (!is_letter(c) || std::count(t[1].begin(), t[1].end(), c) != 1) return std::nullopt;
        if (!has(t[0], c)) {
            if (!has(out, c)) return std::nullopt;
            columns += c;
        }
    }
    for (char c : out)
        if (!is_letter(c) || std::count(out.begin(), out.end(), c) != 1 || (has(t[0], c) && has(t[1], c)))
            return std::nullopt;
    if (sums.empty() || out.size() != rows.size() + columns.size()) return std::nullopt;
    std::map<char, std::int64_t> size;
    for (int k = 0; k < 2; ++k) {
        const auto shape = onnx_input_traced_shape(call, static_cast<std::size_t>(k));
        if (!shape || shape->size() != t[k].size()) return std::nullopt;
        for (std::size_t i = 0; i < t[k].size(); ++i) {
            const auto [it, fresh] = size.emplace(t[k][i], (*shape)[i]);
            if (!fresh && it->second != (*shape)[i])
                throw InvalidModelError(fmt::format("Einsum {}: the letter '{}' of equation '{}' is {} in one operand and "
                                                    "{} in the other",
                                                    name, t[k][i], shown, it->second, (*shape)[i]));
        }
    }
    auto count = [&](const std::string& letters) {
        std::int64_t n = 1;
        for (char c : letters) n *= size.at(c);
        return n;
    };
    std::vector<AILayerDescription> records;
    std::int64_t source[2] = {-1, -2};
    const std::string order[2] = {rows + sums, sums + columns};
    for (int k = 0; k < 2; ++k) {
        const std::vector<std::int64_t> perm = EinsumEquation::permutation(t[k], order[k]);
        const std::string step = fmt::format("{}_operand{}", name, k + 1);
        std::vector<AILayerDescription> chain;
        if (!is_identity(perm)) chain.push_back(transpose_description(step + "_order", perm));
        chain.push_back(reshape_description(step + "_matrix", {1, count(k == 0 ? rows : sums),
                                                               count(k == 0 ? sums : columns)}));
        for (auto& l : chain) chain_operand(records, source[k], std::move(l), call, k);
    }
    AILayerDescription d;
    d.name = name + "_product";
    d.layer_type = AILayerType::EINSUM;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("equation", Value(std::string("bqd,bdk->bqk")));
    d.attributes->insert_or_assign("onnx_equation", Value(shown.substr(0, shown.find("' read as '"))));
    for (const auto& [port, format] : call.formats) d.formats.insert_or_assign(port, format);
    reads(d, {source[0], source[1]});
    records.push_back(std::move(d));
    std::vector<std::int64_t> to;
    for (char c : rows + columns) to.push_back(size.at(c));
    const std::vector<std::int64_t> perm = EinsumEquation::permutation(rows + columns, out);
    records.push_back(reshape_description(is_identity(perm) ? name : name + "_letters", to));
    if (!is_identity(perm)) records.push_back(transpose_description(name, perm));
    if (const auto it = call.formats.find("out_0"); it != call.formats.end())
        for (std::size_t k = records.size() - (is_identity(perm) ? 1 : 2); k < records.size(); ++k) {
            records[k].formats.insert_or_assign("in_0", it->second);
            records[k].formats.insert_or_assign("out_0", it->second);
        }
    return records;
}

// Two operands whose terms repeat a letter, sum a letter of their own, have more than four
// letters, or make a product that sums nothing (a broadcast product): each operand prepared
// (its diagonals and own sums, its travelling letters merged by a Reshape), then the product of
// what is left (the element-wise product of one term, the batched matrix product, or the
// broadcast product), and a Reshape back to the output's letters. nullopt: none of these forms.
std::optional<std::vector<AILayerDescription>> prepared_product(const OnnxImportCall& call, const std::string& written,
                                                                const std::string& shown) {
    const std::string& name = call.layer_name;
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || written.find(',', comma + 1) != std::string::npos) return std::nullopt;
    const std::string terms[2] = {written.substr(0, comma), written.substr(comma + 1, arrow - comma - 1)};
    const std::string out = written.substr(arrow + 2);
    for (const std::string* t : {&terms[0], &terms[1], &out})
        for (char c : *t)
            if (!is_letter(c)) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out.find(out[i], i + 1) != std::string::npos) return std::nullopt;
    bool prep[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        const std::string& t = terms[k];
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t.find(t[i], i + 1) != std::string::npos || (!has(terms[1 - k], t[i]) && !has(out, t[i])))
                prep[k] = true;
    }
    // What each operand holds once prepared.
    std::string kept[2];
    for (int k = 0; k < 2; ++k) {
        const std::string d = prep[k] ? after_diagonals(terms[k]) : terms[k];
        for (char c : d)
            if (has(terms[1 - k], c) || has(out, c)) kept[k] += c;
    }
    bool sums = false;
    for (char c : kept[0])
        if (has(kept[1], c) && !has(out, c)) sums = true;
    const bool wide = std::max({kept[0].size(), kept[1].size(), out.size()}) > 4;
    if (!prep[0] && !prep[1] && !wide && sums) {
        // The batched matrix product's forms as they stand.
        try {
            (void)EinsumEquation::parse(written, name, shown);
            return std::nullopt;
        } catch (const NotImplementedError&) {
        }
    }
    if (!prep[0] && !prep[1] && !wide && kept[0] == kept[1]) return std::nullopt;  // one term: the Mul below
    // Sizes by letter.
    std::map<char, std::int64_t> size;
    for (int k = 0; k < 2; ++k) {
        const auto shape = onnx_input_traced_shape(call, static_cast<std::size_t>(k));
        if (!shape)
            throw NotImplementedError(
                fmt::format("Einsum {}: equation '{}' has operand {} of unknown shape", name, shown, k + 1));
        if (shape->size() != terms[k].size())
            throw InvalidModelError(fmt::format("Einsum {}: equation '{}' names {} axes of an operand of rank {}", name,
                                                shown, terms[k].size(), shape->size()));
        for (std::size_t i = 0; i < terms[k].size(); ++i) {
            const auto [it, fresh] = size.emplace(terms[k][i], (*shape)[i]);
            if (!fresh && it->second != (*shape)[i])
                throw InvalidModelError(fmt::format("Einsum {}: the letter '{}' of equation '{}' is {} in one operand and "
                                                    "{} in the other",
                                                    name, terms[k][i], shown, it->second, (*shape)[i]));
        }
    }
    std::vector<AILayerDescription> records;
    std::int64_t source[2] = {-1, -2};
    for (int k = 0; k < 2; ++k) {
        if (!prep[k]) continue;
        std::vector<AILayerDescription> chain =
            one_operand(fmt::format("{}_operand{}", name, k + 1), terms[k] + "->" + kept[k], shown,
                        onnx_input_traced_shape(call, static_cast<std::size_t>(k)));
        if (chain.empty()) continue;
        reads(chain.front(), {source[k]});
        for (auto& l : chain) records.push_back(std::move(l));
        source[k] = static_cast<std::int64_t>(records.size()) - 1;
    }
    // Travelling letters merged: an operand whose term shrinks is reshaped (its letters stay in order).
    const std::vector<std::string> g = grouped_terms({kept[0], kept[1], out});
    auto merged_sizes = [&](const std::string& full, const std::string& grouped) {
        std::vector<std::int64_t> v;
        for (std::size_t i = 0, j = 0; i < full.size(); ++i) {
            if (j < grouped.size() && full[i] == grouped[j]) {
                v.push_back(size.at(full[i]));
                ++j;
            } else {
                v.back() *= size.at(full[i]);
            }
        }
        return v;
    };
    for (char c : g[2])
        size.emplace(c, 1);  // letters of the output alone are refused below by the product
    std::map<char, std::int64_t> gsize;
    for (int t = 0; t < 3; ++t) {
        const std::string& full = t == 0 ? kept[0] : t == 1 ? kept[1] : out;
        const std::vector<std::int64_t> v = merged_sizes(full, g[static_cast<std::size_t>(t)]);
        for (std::size_t i = 0; i < v.size(); ++i) gsize[g[static_cast<std::size_t>(t)][i]] = v[i];
    }
    for (int k = 0; k < 2; ++k) {
        if (g[static_cast<std::size_t>(k)] == kept[k]) continue;
        AILayerDescription r =
            reshape_description(fmt::format("{}_operand{}_merged", name, k + 1), merged_sizes(kept[k], g[static_cast<std::size_t>(k)]));
        reads(r, {source[k]});
        records.push_back(std::move(r));
        source[k] = static_cast<std::int64_t>(records.size()) - 1;
    }
    std::string a = g[0], b = g[1], o = g[2];
    // A product of a matrix and a vector: the side with no letter of its own gets one of size one
    // (a trailing axis, added by a Reshape; the output's is dropped by the Reshape back).
    bool summed = false, own[2] = {false, false};
    for (char c : a)
        if (has(b, c) && !has(o, c)) summed = true;
    for (char c : o) {
        if (has(a, c) && !has(b, c)) own[0] = true;
        if (has(b, c) && !has(a, c)) own[1] = true;
    }
    if (summed && a != b)
        for (int k = 0; k < 2; ++k) {
            std::string& t = k == 0 ? a : b;
            if (own[k] || t.size() >= 4 || o.size() >= 4) continue;
            char fresh = 0;
            for (char c = 'z'; c >= 'a' && !fresh; --c)
                if (!has(written, c) && !has(a, c) && !has(b, c)) fresh = c;
            if (!fresh) continue;
            std::vector<std::int64_t> to;
            for (char c : t) to.push_back(gsize.at(c));
            to.push_back(1);
            t += fresh;
            o += fresh;
            gsize[fresh] = 1;
            AILayerDescription r = reshape_description(fmt::format("{}_operand{}_vector", name, k + 1), to);
            reads(r, {source[k]});
            records.push_back(std::move(r));
            source[k] = static_cast<std::int64_t>(records.size()) - 1;
        }
    if (std::max({a.size(), b.size(), o.size()}) > 4)
        throw NotImplementedError(fmt::format("Einsum {}: equation '{}' has terms of {}, {} and {} letters once the "
                                              "letters that travel together are merged (four are supported)",
                                              name, shown, a.size(), b.size(), o.size()));
    for (char c : o)
        if (!has(a, c) && !has(b, c))
            throw InvalidModelError(fmt::format("Einsum {}: equation '{}' has the output letter '{}' in no operand", name,
                                                shown, c));
    const std::string tail_name = o == out ? name : name + "_grouped";
    const std::string reduced = a + "," + b + "->" + o;
    const std::size_t tail_start = records.size();
    bool common_sum = false;
    for (char c : a)
        if (has(b, c) && !has(o, c)) common_sum = true;
    if (a == b) {
        // One term: the element-wise product, then that term's one-operand layers.
        records.push_back(mul_description(tail_name + "_product", call));
        reads(records.back(), {source[0], source[1]});
        for (auto& l : one_operand(tail_name, a + "->" + o, shown, std::nullopt)) records.push_back(std::move(l));
    } else if (!common_sum) {
        // A product that sums nothing: each operand laid out in the output's order, a Reshape
        // giving it the output's rank (size one where it lacks a letter), a broadcasting Mul.
        std::int64_t end[2];
        for (int k = 0; k < 2; ++k) {
            const std::string& t = k == 0 ? a : b;
            std::string order;
            for (char c : o)
                if (has(t, c)) order += c;
            std::vector<AILayerDescription> chain;
            const std::vector<std::int64_t> perm = EinsumEquation::permutation(t, order);
            if (!is_identity(perm))
                chain.push_back(transpose_description(fmt::format("{}_operand{}_order", tail_name, k + 1), perm));
            if (order != o) {
                std::vector<std::int64_t> to;
                for (char c : o) to.push_back(has(t, c) ? gsize.at(c) : 1);
                chain.push_back(reshape_description(fmt::format("{}_operand{}_axes", tail_name, k + 1), to));
            }
            if (chain.empty()) {
                end[k] = source[k];
                continue;
            }
            reads(chain.front(), {source[k]});
            for (auto& l : chain) records.push_back(std::move(l));
            end[k] = static_cast<std::int64_t>(records.size()) - 1;
        }
        records.push_back(mul_description(tail_name, call));
        reads(records.back(), {end[0], end[1]});
    } else {
        // The batched matrix product; refused here, by name, in any other form.
        const std::string read_as = reduced == written ? shown
                                                       : shown.substr(0, shown.find("' read as '")) + "' read as '" + reduced;
        (void)EinsumEquation::parse(reduced, name, read_as);
        AILayerDescription d;
        d.name = tail_name;
        d.layer_type = AILayerType::EINSUM;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("equation", Value(reduced));
        d.attributes->insert_or_assign("onnx_equation", Value(shown.substr(0, shown.find("' read as '"))));
        for (const auto& [port, format] : call.formats) d.formats.insert_or_assign(port, format);
        reads(d, {source[0], source[1]});
        records.push_back(std::move(d));
    }
    if (records.size() == tail_start) throw AssertionError(fmt::format("Einsum {}: no product planned", name));
    if (o != out) {
        std::vector<std::int64_t> to;
        for (char c : out) to.push_back(size.at(c));
        records.push_back(reshape_description(name, to));
    }
    records.back().name = name;
    return records;
}

// The two operands' terms and the output's of an explicit equation of two operands; nullopt for
// any other.
struct TwoTerms {
    std::string t[2], out;
};

std::optional<TwoTerms> two_terms(const std::string& written) {
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || written.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    return TwoTerms{{written.substr(0, comma), written.substr(comma + 1, arrow - comma - 1)}, written.substr(arrow + 2)};
}

// Two operands of known shapes, every term led by the same letter, the first's axis there of one
// and the second's above one.
using OperandShape = std::optional<std::vector<std::int64_t>>;

bool first_operand_broadcast(const std::string& written, const OperandShape& sa, const OperandShape& sb) {
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || arrow == std::string::npos) return false;
    const std::string a = written.substr(0, comma), b = written.substr(comma + 1, arrow - comma - 1),
                      out = written.substr(arrow + 2);
    if (a.empty() || b.empty() || out.empty() || a[0] != b[0] || a[0] != out[0]) return false;
    return sa && sb && sa->size() == a.size() && sb->size() == b.size() && (*sa)[0] == 1 && (*sb)[0] > 1;
}

// Two operands led by the same letter that the output moves out of first place, where the move
// keeps the output's elements in their order (that letter, or every letter it passes, of one
// element: a batch of one behind the heads, 'bhqd,bhkd->hbqk' at b = 1): the equation with that
// letter leading the output, and the output's sizes for the Reshape after it. nullopt for any
// other form, or when that equation is no product of the accepted form.
std::optional<std::pair<std::string, std::vector<std::int64_t>>> lead_kept_first(const OnnxImportCall& call,
                                                                                 const std::string& written,
                                                                                 const OperandShape& sa,
                                                                                 const OperandShape& sb) {
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || written.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    const std::string a = written.substr(0, comma), b = written.substr(comma + 1, arrow - comma - 1),
                      out = written.substr(arrow + 2);
    if (a.empty() || b.empty() || out.empty() || a[0] != b[0] || out[0] == a[0]) return std::nullopt;
    const auto at = out.find(a[0]);
    if (at == std::string::npos) return std::nullopt;
    if (!sa || !sb || sa->size() != a.size() || sb->size() != b.size()) return std::nullopt;
    std::map<char, std::int64_t> size;
    for (std::size_t i = 0; i < a.size(); ++i) size.emplace(a[i], (*sa)[i]);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const auto [it, fresh] = size.emplace(b[i], (*sb)[i]);
        if (!fresh && it->second != (*sb)[i]) return std::nullopt;  // refused below, naming the sizes
    }
    std::int64_t passed = 1;
    for (std::size_t i = 0; i < at; ++i) passed *= size.count(out[i]) ? size.at(out[i]) : 0;
    if (size.at(a[0]) != 1 && passed != 1) return std::nullopt;
    std::vector<std::int64_t> sizes;
    for (char c : out) {
        if (!size.count(c)) return std::nullopt;
        sizes.push_back(size.at(c));
    }
    const std::string equation = a + "," + b + "->" + a[0] + out.substr(0, at) + out.substr(at + 1);
    try {
        if (EinsumEquation::parse(equation, call.layer_name).batch_letter_moved) return std::nullopt;
    } catch (const NotImplementedError&) {
        return std::nullopt;
    }
    return std::pair{equation, sizes};
}

// Two operands led by different letters where one letter can lead both without moving an element
// (in an operand that letter, or every letter it passes, of one element: a batch of one behind
// the heads, 'bhqd,hbkd->bhqk' at b = 1): each operand's term so led and, where it changed, the
// sizes of the Reshape that gives it. The output's letter is tried first, then each operand's
// (a letter of all three terms). A second operand of two letters (a dense kernel: the sequence
// first, 'sbh,hk->bsk' at b = 1) has no lead: the first alone is led by the output's letter.
// `same_lead`: operands led by one letter that the output does not lead with ('bhqd,bhkd->hqbk'
// at h = 1), each led by the output's letter.
// nullopt for any other form.
struct LedOperands {
    std::string terms[2];
    std::vector<std::int64_t> sizes[2];  // empty: the operand as it stands
};

std::optional<LedOperands> operands_led_alike(const std::string& written, const OperandShape& sa,
                                              const OperandShape& sb, bool same_lead = false) {
    const auto split = two_terms(written);
    if (!split) return std::nullopt;
    const std::string(&t)[2] = split->t;
    const std::string& out = split->out;
    const OperandShape* shape[2] = {&sa, &sb};
    // Terms of one length, the lead a letter of all three (a dense kernel has no stack letter).
    const bool kernel = !same_lead && t[1].size() == 2 && t[0].size() >= 3 && t[0].size() == out.size();
    if (t[0].empty() || out.empty() || (!kernel && (t[0].size() != t[1].size() || t[0].size() != out.size())) ||
        (kernel && t[0][0] == out[0]) || (same_lead ? t[0][0] != t[1][0] || t[0][0] == out[0] : t[0][0] == t[1][0]))
        return std::nullopt;
    for (int k = 0; k < 2; ++k)
        if (!*shape[k] || (*shape[k])->size() != t[k].size()) return std::nullopt;
    const std::string leads = kernel || same_lead ? std::string(1, out[0]) : std::string{out[0], t[0][0], t[1][0]};
    for (const char lead : leads) {
        if (!has(out, lead)) continue;
        LedOperands led;
        led.terms[1] = t[1];
        bool fits = true;
        for (int k = 0; k < (kernel ? 1 : 2) && fits; ++k) {
            const std::vector<std::int64_t>& dims = **shape[k];
            const auto at = t[k].find(lead);
            if (at == std::string::npos) {
                fits = false;
                break;
            }
            led.terms[k] = t[k];
            if (at == 0) continue;
            std::int64_t passed = 1;
            for (std::size_t i = 0; i < at; ++i) passed *= dims[i];
            if (dims[at] != 1 && passed != 1) {
                fits = false;
                break;
            }
            led.terms[k] = lead + t[k].substr(0, at) + t[k].substr(at + 1);
            led.sizes[k].push_back(dims[at]);
            for (std::size_t i = 0; i < dims.size(); ++i)
                if (i != at) led.sizes[k].push_back(dims[i]);
        }
        if (fits) return led;
    }
    return std::nullopt;
}

// Whether the batch-of-one rewrite refuses the product `written` over operands of `sa` and `sb`:
// a term led by another letter than the output is a data axis there only where the output's lead
// letter and that term's both hold more than one element.
bool moved_lead_refused(const std::string& written, const OperandShape& sa, const OperandShape& sb) {
    EinsumEquation q;
    try {
        q = EinsumEquation::parse(written, "");
    } catch (const NotImplementedError&) {
        return false;
    }
    if (!q.batch_letter_moved || !sa || !sb || sa->size() != q.a.size() || sb->size() != q.b.size()) return false;
    std::map<char, std::int64_t> size;
    for (std::size_t i = 0; i < q.a.size(); ++i) size.emplace(q.a[i], (*sa)[i]);
    for (std::size_t i = 0; i < q.b.size(); ++i) size.emplace(q.b[i], (*sb)[i]);
    if (size.at(q.out[0]) <= 1) return true;
    return (q.a[0] != q.out[0] && (*sa)[0] <= 1) || (!q.shared_matrix && q.b[0] != q.out[0] && (*sb)[0] <= 1);
}

// Operands led by other letters than the product can read (the sequence first, a query or memory
// of one: 'ibnd,jbnd->ijbn' at i = 1): each operand transposed to lead with the output's first
// letter of every term, the product in that order, then a transpose into the output's. nullopt
// where no letter of every term leads the output, or that product is no accepted form.
struct TransposedLead {
    std::string product;                 // the product's equation
    std::vector<std::int64_t> perms[2];  // each operand's transpose (empty: none)
    bool reshaped[2] = {false, false};   // that transpose moves only axes of one: a Reshape
    std::vector<std::int64_t> out_perm;  // the output's (empty: none)
    bool out_reshaped = false;
    OperandShape shapes[2];
    std::vector<std::int64_t> out_sizes;
};

// Whether `perm` over `dims` keeps every axis of more than one element in its order.
bool moves_only_ones(const std::vector<std::int64_t>& perm, const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> before, after;
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (dims[i] != 1) before.push_back(static_cast<std::int64_t>(i));
    for (auto i : perm)
        if (dims[static_cast<std::size_t>(i)] != 1) after.push_back(i);
    return before == after;
}

std::optional<TransposedLead> transposed_lead(const std::string& written, const OperandShape& sa,
                                              const OperandShape& sb) {
    const auto split = two_terms(written);
    if (!split) return std::nullopt;
    const std::string(&t)[2] = split->t;
    const std::string& out = split->out;
    const OperandShape* shape[2] = {&sa, &sb};
    char lead = 0;
    for (char c : out)
        if (!lead && has(t[0], c) && has(t[1], c)) lead = c;
    if (!lead) return std::nullopt;
    auto led = [&](const std::string& term) {
        std::string r(1, lead);
        for (char c : term)
            if (c != lead) r += c;
        return r;
    };
    TransposedLead r;
    std::string terms[2];
    for (int k = 0; k < 2; ++k) {
        if (!*shape[k] || (*shape[k])->size() != t[k].size()) return std::nullopt;
        terms[k] = led(t[k]);
        const std::vector<std::int64_t> perm = EinsumEquation::permutation(t[k], terms[k]);
        std::vector<std::int64_t> dims;
        for (auto i : perm) dims.push_back((**shape[k])[static_cast<std::size_t>(i)]);
        r.shapes[k] = dims;
        if (!is_identity(perm)) r.perms[k] = perm;
        r.reshaped[k] = moves_only_ones(perm, **shape[k]);
    }
    const std::string product_out = led(out);
    r.product = terms[0] + "," + terms[1] + "->" + product_out;
    try {
        if (EinsumEquation::parse(r.product, "").batch_letter_moved) return std::nullopt;
    } catch (const NotImplementedError&) {
        return std::nullopt;
    }
    std::map<char, std::int64_t> size;
    for (int k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < t[k].size(); ++i) size[t[k][i]] = std::max(size[t[k][i]], (**shape[k])[i]);
    std::vector<std::int64_t> product_sizes;
    for (char c : product_out) product_sizes.push_back(size[c]);
    for (char c : out) r.out_sizes.push_back(size[c]);
    if (const auto perm = EinsumEquation::permutation(product_out, out); !is_identity(perm)) {
        r.out_perm = perm;
        r.out_reshaped = moves_only_ones(perm, product_sizes);
    }
    return r;
}

// Operands of one length whose terms differ in one place only, each holding there a letter of its
// own that the output keeps, one of those of one element ('ibnd,jbnd->ijbn' at a query of one
// step): the matrix product has rows (or columns) of one. It is then the element-wise product of
// the operands, the letter of one read as the other's (the Mul broadcasts over it), summed over
// the letters the output drops, and a Reshape that puts the letter of one back. (The batched
// product leads with a stack letter that such an output moves behind the other letter of its
// own: a transpose of a model batch made a data axis, which no kernel runs.) nullopt for any
// other form.
struct BroadcastProduct {
    std::string term;                    // both operands' term, the letter of one renamed
    std::string out;                     // the output's letters but that of one
    std::vector<std::int64_t> sizes;     // the term's sizes, broadcast
    std::vector<std::int64_t> out_sizes; // the model's output
};

std::optional<BroadcastProduct> own_letter_of_one(const std::string& written, const OperandShape& sa,
                                                  const OperandShape& sb) {
    const auto split = two_terms(written);
    if (!split) return std::nullopt;
    const std::string(&t)[2] = split->t;
    const std::string& out = split->out;
    if (t[0].size() != t[1].size() || !sa || !sb || sa->size() != t[0].size() || sb->size() != t[1].size())
        return std::nullopt;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < t[0].size(); ++i)
        if (t[0][i] != t[1][i]) {
            if (at) return std::nullopt;
            at = i;
        }
    if (!at) return std::nullopt;
    const char x = t[0][*at], y = t[1][*at];
    if (has(t[1], x) || has(t[0], y) || !has(out, x) || !has(out, y)) return std::nullopt;
    for (const std::string* s : {&t[0], &t[1], &out})
        for (std::size_t i = 0; i < s->size(); ++i)
            if (!is_letter((*s)[i]) || s->find((*s)[i], i + 1) != std::string::npos) return std::nullopt;
    std::map<char, std::int64_t> size;
    BroadcastProduct r;
    for (std::size_t i = 0; i < t[0].size(); ++i) {
        const std::int64_t m = (*sa)[i], n = (*sb)[i];
        if (i != *at && m != n && m != 1 && n != 1) return std::nullopt;  // refused later, naming the sizes
        size[t[0][i]] = m;
        size[t[1][i]] = i == *at ? n : std::max(m, n);
        r.sizes.push_back(std::max(m, n));
    }
    const char one = size.at(x) == 1 ? x : size.at(y) == 1 ? y : 0;
    if (!one) return std::nullopt;
    r.term = one == x ? t[1] : t[0];
    for (char c : out) {
        if (!size.count(c)) return std::nullopt;
        r.out_sizes.push_back(size.at(c));
        if (c != one) r.out += c;
    }
    return r;
}

// A second operand that lacks one letter the first operand and the output hold, the others the
// first's (Transformer-XL's relative position term 'ibnd,jnd->ijbn', XLNet's segment term
// 'ibnd,snd->ibns': an embedding without the batch; the first's own letter leads it): that letter
// put into its term at the first's position, of one element (a Reshape), which the product
// broadcasts as a stack letter of one.
// The equation so written and the second operand's sizes; nullopt for any other form.
std::optional<std::pair<std::string, std::vector<std::int64_t>>> stack_letter_added(const std::string& written,
                                                                                    const OperandShape& sb) {
    const auto split = two_terms(written);
    if (!split || !sb) return std::nullopt;
    const std::string(&t)[2] = split->t;
    const std::string& out = split->out;
    // A second operand of two letters is a matrix for the whole stack (a dense kernel), read as
    // it stands; so is any form the product takes as written.
    if (t[1].size() < 3 || t[1].size() + 1 != t[0].size() || out.size() != t[0].size() || sb->size() != t[1].size())
        return std::nullopt;
    try {
        (void)EinsumEquation::parse(written, "");
        return std::nullopt;
    } catch (const NotImplementedError&) {
    }
    // The first's letters the second lacks: its own (the rows, leading it: the sequence) and
    // the one added.
    std::string missing;
    for (char c : t[0])
        if (!has(t[1], c) && has(out, c)) missing += c;
    if (missing.size() != 2 || missing[0] != t[0][0]) return std::nullopt;
    const auto p = t[0].find(missing[1]);
    if (p > t[1].size()) return std::nullopt;
    for (char c : t[1])
        if (!is_letter(c)) return std::nullopt;
    std::string b = t[1];
    b.insert(p, 1, missing[1]);
    std::vector<std::int64_t> sizes = *sb;
    sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(p), 1);
    const std::string equation = t[0] + "," + b + "->" + out;
    try {
        (void)EinsumEquation::parse(equation, "");
    } catch (const NotImplementedError&) {
        return std::nullopt;
    }
    return std::pair{equation, sizes};
}

// A first operand of two letters that is one matrix for every entry of the second's stack, the
// output led by the second's first letter ('qd,bdk->bqk', a matrix applied to each of a batch): the
// same product with the operands swapped ('bdk,qd->bqk'), the form of a dense kernel, which the
// rewrite's transposes bring into the output's order. A term names its axes wherever it stands.
// nullopt for any other form.
std::optional<std::string> shared_first_matrix(const std::string& written, const std::string& name) {
    const auto comma = written.find(','), arrow = written.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || written.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    const std::string a = written.substr(0, comma), b = written.substr(comma + 1, arrow - comma - 1),
                      out = written.substr(arrow + 2);
    if (a.size() != 2 || (b.size() != 3 && b.size() != 4) || out.size() != b.size() || out[0] != b[0])
        return std::nullopt;
    const std::string swapped = b + "," + a + "->" + out;
    try {
        const EinsumEquation q = EinsumEquation::parse(swapped, name);
        if (!q.shared_matrix || q.batch_letter_moved) return std::nullopt;
    } catch (const NotImplementedError&) {
        return std::nullopt;
    }
    return swapped;
}

// The records of a BroadcastProduct: the Mul (reading `records`' last layers where given, as
// chain_records counts), the sum and transpose of its term, and the Reshape to the model's output.
std::vector<AILayerDescription> broadcast_product(const OnnxImportCall& call, const BroadcastProduct& product,
                                                  const std::string& shown, std::vector<AILayerDescription> records,
                                                  const std::vector<std::int64_t>& from = {}) {
    AILayerDescription mul = mul_description(call.layer_name + "_product", call);
    if (!from.empty()) reads(mul, from);
    records.push_back(std::move(mul));
    for (auto& l : one_operand(call.layer_name + "_letters", product.term + "->" + product.out, shown, product.sizes))
        records.push_back(std::move(l));
    AILayerDescription r = reshape_description(call.layer_name, product.out_sizes);
    if (const auto it = call.formats.find("out_0"); it != call.formats.end()) {
        r.formats.insert_or_assign("in_0", it->second);
        r.formats.insert_or_assign("out_0", it->second);
    }
    records.push_back(std::move(r));
    return records;
}

}  // namespace

std::vector<AILayerDescription> Einsum::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string equation = attr.contains("equation") && attr.at("equation").is_string()
                                     ? attr.at("equation").as_string()
                                     : std::string();
    std::vector<std::optional<std::size_t>> ranks;
    for (std::size_t k = 0; k < 8; ++k) {
        const auto shape = onnx_input_traced_shape(call, k);
        ranks.push_back(shape ? std::optional<std::size_t>(shape->size()) : std::nullopt);
    }
    const std::string written = EinsumEquation::explicit_form(equation, call.layer_name, ranks);
    std::string plain;
    for (char c : equation)
        if (c != ' ' && c != '\t') plain += c;
    // Refusals quote the model's text, and the explicit form where it differs.
    const std::string shown = written == plain ? equation : equation + "' read as '" + written;
    if (written.find(',') == std::string::npos)
        return one_operand(call.layer_name, written, shown, onnx_input_traced_shape(call, 0));
    if (const auto swapped = shared_first_matrix(written, call.layer_name)) {
        AILayerDescription d;
        d.name = call.layer_name;
        d.layer_type = AILayerType::EINSUM;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("equation", Value(*swapped));
        d.attributes->insert_or_assign("onnx_equation", Value(equation));
        reads(d, {-2, -1});
        for (const auto& [port, format] : call.formats)
            d.formats.insert_or_assign(port == "in_0" ? "in_1" : port == "in_1" ? "in_0" : port, format);
        return {std::move(d)};
    }
    // A second operand without the batch (an embedding): given that letter of one element, then
    // the product as any other (at a query of one step, the broadcast element-wise product).
    if (const auto added = stack_letter_added(written, onnx_input_traced_shape(call, 1))) {
        std::vector<AILayerDescription> records;
        std::int64_t source[2] = {-1, -2};
        chain_operand(records, source[1],
                      reshape_description(call.layer_name + "_operand2_stack", added->second), call, 1);
        const bool real_numbers = std::all_of(call.formats.begin(), call.formats.end(),
                                              [](const auto& f) { return !f.second || f.second->is_float(); });
        const OperandShape first = onnx_input_traced_shape(call, 0);
        if (real_numbers && moved_lead_refused(added->first, first, added->second))
            if (const auto product = own_letter_of_one(added->first, first, added->second))
                return broadcast_product(call, *product, shown, std::move(records), {source[0], source[1]});
        AILayerDescription d;
        d.name = call.layer_name;
        d.layer_type = AILayerType::EINSUM;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("equation", Value(added->first));
        d.attributes->insert_or_assign("onnx_equation", Value(equation));
        for (const auto& [port, format] : call.formats) d.formats.insert_or_assign(port, format);
        reads(d, {source[0], source[1]});
        records.push_back(std::move(d));
        return records;
    }
    // The forms above keep their layers; a product of matrices takes only what they refuse.
    try {
        if (auto prepared = prepared_product(call, written, shown)) return std::move(*prepared);
    } catch (const NotImplementedError&) {
        if (auto product = matrix_product(call, written, shown)) return std::move(*product);
        throw;
    }
    // Two operands of the same letters in the same order and of the same shape, or of shapes that
    // broadcast (a letter of one element in one of them, as ONNX Runtime reads it): their
    // element-wise product, then what the one-operand equation of that term does (a sum over the
    // letters the output drops, a transpose): an inner product, a sum of products.
    if (const auto comma = written.find(','), arrow = written.find("->");
        written.find(',', comma + 1) == std::string::npos &&
        written.substr(0, comma) == written.substr(comma + 1, arrow - comma - 1)) {
        const auto a = onnx_input_traced_shape(call, 0), b = onnx_input_traced_shape(call, 1);
        std::optional<std::vector<std::int64_t>> both;
        if (a && b && a->size() == b->size()) {
            both = *a;
            for (std::size_t i = 0; i < a->size() && both; ++i) {
                if ((*a)[i] != (*b)[i] && (*a)[i] != 1 && (*b)[i] != 1) both.reset();
                else (*both)[i] = std::max((*a)[i], (*b)[i]);
            }
            // A batch broadcast from any operand (a graph input, a constant, a tensor computed by
            // layers): each holds its batch as the samples, which the Mul broadcasts.
        }
        if (both) {
            std::vector<AILayerDescription> layers{mul_description(call.layer_name + "_product", call)};
            for (auto& l : one_operand(call.layer_name, written.substr(0, comma) + written.substr(arrow), shown, both))
                layers.push_back(std::move(l));
            layers.back().name = call.layer_name;
            return layers;
        }
    }
    // Refused at the import, where the node's name is the user's.
    try {
        (void)EinsumEquation::parse(written, call.layer_name, shown);
    } catch (const NotImplementedError&) {
        if (auto product = matrix_product(call, written, shown)) return std::move(*product);
        throw;
    }
    // Operands led by different letters: an operand whose lead letter can change without moving
    // an element is reshaped to that order.
    OperandShape shapes[2] = {onnx_input_traced_shape(call, 0), onnx_input_traced_shape(call, 1)};
    std::vector<AILayerDescription> records;
    std::int64_t source[2] = {-1, -2};
    std::string led = written;
    auto alike = operands_led_alike(written, shapes[0], shapes[1]);
    if (!alike && !lead_kept_first(call, written, shapes[0], shapes[1]))
        alike = operands_led_alike(written, shapes[0], shapes[1], true);
    if (alike) {
        for (int k = 0; k < 2; ++k) {
            if (alike->sizes[k].empty()) continue;
            chain_operand(records, source[k],
                          reshape_description(fmt::format("{}_operand{}_led", call.layer_name, k + 1), alike->sizes[k]),
                          call, k);
            shapes[k] = alike->sizes[k];
        }
        led = alike->terms[0] + "," + alike->terms[1] + written.substr(written.find("->"));
    }
    // The output's lead letter put back in front where its elements keep their order: the
    // product, then a Reshape to the model's output sizes.
    auto lead_kept = lead_kept_first(call, led, shapes[0], shapes[1]);
    // Where the batch-of-one rewrite cannot make the moved lead letters data axes, the operands
    // are transposed into the product's order instead (the transposes move the batch).
    std::vector<std::int64_t> out_perm, out_sizes;
    bool out_reshaped = false;
    // In real numbers only: the Mul's products and their sum would share the output's scale.
    const bool real_numbers = std::all_of(call.formats.begin(), call.formats.end(),
                                          [](const auto& f) { return !f.second || f.second->is_float(); });
    if (!lead_kept && real_numbers && moved_lead_refused(led, shapes[0], shapes[1]))
        if (const auto product = own_letter_of_one(written, onnx_input_traced_shape(call, 0),
                                                   onnx_input_traced_shape(call, 1)))
            return broadcast_product(call, *product, shown, {});
    if (!lead_kept && moved_lead_refused(led, shapes[0], shapes[1]))
        if (const auto moved = transposed_lead(written, onnx_input_traced_shape(call, 0), onnx_input_traced_shape(call, 1))) {
            records.clear();
            for (int k = 0; k < 2; ++k) {
                source[k] = -(k + 1);
                shapes[k] = moved->shapes[k];
                if (moved->perms[k].empty()) continue;
                const std::string step = fmt::format("{}_operand{}_lead", call.layer_name, k + 1);
                chain_operand(records, source[k],
                              moved->reshaped[k] ? reshape_description(step, *moved->shapes[k])
                                                 : transpose_description(step, moved->perms[k]),
                              call, k);
            }
            led = moved->product;
            out_perm = moved->out_perm;
            out_reshaped = moved->out_reshaped;
            out_sizes = moved->out_sizes;
        }
    const std::string product = lead_kept ? lead_kept->first : led;
    AILayerDescription d;
    d.name = lead_kept || !out_perm.empty() ? call.layer_name + "_product" : call.layer_name;
    d.layer_type = AILayerType::EINSUM;
    d.attributes = std::make_shared<ValueMap>();
    // The first operand of a batch of one against the second's batch above one: the product is
    // the same with the operands swapped (a term names its axes wherever it stands), and the
    // matrix product broadcasts its second operand over the first's batch.
    const bool swapped = first_operand_broadcast(product, shapes[0], shapes[1]);
    std::string kept = product;
    if (swapped) {
        const auto comma = product.find(','), arrow = product.find("->");
        kept = product.substr(comma + 1, arrow - comma - 1) + "," + product.substr(0, comma) + product.substr(arrow);
        reads(d, {source[1], source[0]});
    } else if (!records.empty()) {
        reads(d, {source[0], source[1]});
    }
    d.attributes->insert_or_assign("equation", Value(kept));
    if (kept != plain) d.attributes->insert_or_assign("onnx_equation", Value(equation));
    for (const auto& [port, format] : call.formats) {
        const std::string at = !swapped ? port : port == "in_0" ? "in_1" : port == "in_1" ? "in_0" : port;
        d.formats.insert_or_assign(at, format);
    }
    records.push_back(std::move(d));
    if (!lead_kept && out_perm.empty()) return records;
    AILayerDescription r = lead_kept      ? reshape_description(call.layer_name, lead_kept->second)
                           : out_reshaped ? reshape_description(call.layer_name, out_sizes)
                                          : transpose_description(call.layer_name, out_perm);
    if (const auto it = call.formats.find("out_0"); it != call.formats.end()) {
        r.formats.insert_or_assign("in_0", it->second);
        r.formats.insert_or_assign("out_0", it->second);
    }
    records.push_back(std::move(r));
    return records;
}

const LayerClassInfo Einsum::class_record{
    .name = "Einsum",
    .layer_type = AILayerType::EINSUM,
    .operators = {{}, {"Einsum"}, {}},
    .construct = &construct_layer<Einsum>,
    .import_onnx_layer = &Einsum::import_onnx_layer,
    // The equation's letters are positions of the node's channel-first shapes.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("einsum operator");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.add_notes(std::vector<std::string>{
                "related ONNX operator: Einsum ", "two operands: only 3-D and 4-D operators are supported",
                "two operands: a batched matrix product: one letter of each operand's own, one summed letter, the "
                "first letter shared by every term",
                "one operand: a transpose, a sum over the letters the output drops, or both; a repeated letter takes the "
                "diagonal (of at most four axes)",
                "two operands: a constant operand (an initializer), transposed into the product's order; a second "
                "operand of two letters (a dense kernel) with three-letter terms; two operands of one term and shape, "
                "or of shapes that broadcast (an inner product); a constant first operand of two letters applied to "
                "each entry of the second's stack (qd,bdk->bqk)",
                "a matrix of two letters given at run time, first or second (qd,bdk->bqk, bkd,qd->bqk), broadcast over "
                "the other operand's stack",
                "two operands, one repeating a letter or summing a letter of its own: that operand's diagonal and sum "
                "first, then the product; a product that sums nothing (a broadcast product); a matrix by a vector",
                "more than four letters where letters after the first axis travel together (merged, then split "
                "back)",
                "two operands with no letter of every term: a product of matrices (ij,jk->ik), a sum over several "
                "letters (abc,bcd->ad), a matrix by a vector (ij,j->i, i,ij->j) or the sum of all products "
                "(ij,ji->), each operand reshaped to one matrix",
                "a constant operand read by other layers too (a weight shared by several products)",
                "an ellipsis for the same count of axes in every operand; an implicit output",
                "a model batch above one; an operand of a batch of one broadcast over the other's batch (a graph "
                "input, a constant or a tensor computed by layers); a stack letter of one in one operand broadcast "
                "over the other's (multi-query attention's key of one head)",
                "two operands led by one letter that the output moves, where that letter, or every letter it passes, "
                "has one element (a batch of one behind the heads); two operands led by different letters where "
                "one of them can lead both the same way; operands whose letter the output leads with has one "
                "element (sbh,hk->bsk and bhqd,bhkd->hqbk over a batch or heads of one); sequence-first operands "
                "whose lead letter has one element (ibnd,jbnd->bnij at a query of one step), transposed to lead "
                "with the output's first letter of every term",
                "the batched matrix product quantised (QDQ, 8 bits per tensor) over two operands given at run time, "
                "by a quantised constant second operand that is one matrix for the whole stack (a dense kernel), or by "
                "a quantised constant of a matrix per head, first or second; by a constant quantised per axis "
                "or already real numbers (the product then in real numbers, between a dequantisation of the "
                "run-time operand and a quantisation of its output)",
                "a constant second operand whose letters travel together in every term (Keras EinsumDense: "
                "abc,cde->abde and abcd,cde->abe), merged into a dense kernel"});
        },
    .rewrites = {{RewriteKind::RADORIX, &Einsum::can_split_einsum, &Einsum::split_einsum}},
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
