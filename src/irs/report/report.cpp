/*
 * Collects the results of a run in one Report and gives them out as text tables, as a JSON
 * document and as patches to the C info data. The model side lives in a store that build creates
 * once; update fills it from the C info document, which is read on first use and then kept.
 * Metrics, execution times and comments arrive through the setters and append methods in between.
 * The printing methods, get_dict_report and update_c_info then read that shared state, so they
 * show only what was recorded before the call.
 */
#include "irs/report/report.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/model_report_store.hpp"
#include "irs/base/solution.hpp"
#include "irs/report/tensor_detail.hpp"
#include "irs/base/versions.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/c_info/epoch_node.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "utilities/table_writer.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// Strings come out without JSON quotes, which matters because the results become parts of a path.
// Unlike value_text, a boolean keeps its JSON spelling, "true" and not "True".
std::string option_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

// The text form of a value as the report tables show it.
std::string value_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) return py::float_repr(v.get<double>());
    return v.dump();
}

}  // namespace

Report::Report(Context& context, Solution& solution)
    : AIObject(AIObjectType::REPORT), context_(context), solution_(solution) {
    // The path is worked out once, from the command and options at construction. With output
    // directory "out" and name "net" it is out/net_c_info_valid.json for VALIDATE and
    // out/net_c_info.json for other commands or none.
    const std::optional<Command> cmd = context_.get_command();
    const std::string suffix =
        cmd && *cmd == Command::VALIDATE ? "_c_info_valid.json" : "_c_info.json";
    const std::string out_dir = option_text(context_.get_option("general.output_dir"));
    const std::string name = option_text(context_.get_option("general.name"));
    json_file = (std::filesystem::path(out_dir) / (name + suffix)).string();
}

Report::~Report() = default;

bool Report::is_ozmirn_rt() const {
    // A value set on the report itself wins over the option. Without one, only an option that is a
    // real boolean true counts; a number or a string does not.
    if (is_ozmirn_runtime_) return *is_ozmirn_runtime_;
    const json v = context_.get_option(kOzmirnRtOption, json());
    return v.is_boolean() && v.get<bool>();
}

c_info::CInfoData& Report::c_info_obj() {
    if (!c_info_obj_) {
        // A document handed over in memory is used only while json_file is still the path it was
        // recorded under; otherwise the file is loaded. It is moved out before the reset, which
        // destroys the stored pair.
        if (written_c_info_ && written_c_info_->first == json_file) {
            json document = std::move(written_c_info_->second);
            written_c_info_.reset();
            c_info_obj_ = std::make_unique<c_info::CInfoData>(
                c_info::CInfoData::from_written(json_file, std::move(document)));
        } else {
            c_info_obj_ = std::make_unique<c_info::CInfoData>(c_info::CInfoData::load(json_file));
        }
    }
    return *c_info_obj_;
}

void Report::written_c_info(json document) {
    // A document already read stays: it was kept, not read again, before.
    if (c_info_obj_) return;
    written_c_info_.emplace(json_file, std::move(document));
}

// ANALYZE gives verbosity minus one, so 3 becomes 2 and 1 becomes 0. GENERATE gives 1 from
// verbosity 3 upwards, and other commands stay at 0. print_sections asks for detail only above 1,
// so GENERATE does not reach its detailed tables.
int Report::get_detailed_level() const {
    const std::optional<Command> cmd = context_.get_command();
    const json& v = context_.get_option("general.verbosity");
    const long long verbosity = v.is_number() ? v.get<long long>() : (v.is_boolean() && v.get<bool>() ? 1 : 0);
    if (cmd == Command::ANALYZE && verbosity > 1) return static_cast<int>(verbosity - 1);
    if (cmd == Command::GENERATE && verbosity > 2) return 1;
    return 0;
}

void Report::build(AIIntermediateRepresentation& ai_intermediate_representation) {
    // A second build throws instead of replacing the store, which would lose the figures already
    // attached to it.
    if (graph_desc_store_) throw AssertionError("Already Built");
    graph_desc_store_ = std::make_unique<ModelReportStore>(ai_intermediate_representation);
}

void Report::update() {
    if (!graph_desc_store_) return;
    graph_desc_store_->update(c_info_obj());
}

// ---------------------------------------------------------------- validation metrics

void Report::set_metrics(MetricsInput metrics) {
    // The output labels come from one of two places: the C configuration when validating from
    // JSON, or else the output details in the store. The store is therefore needed only in the
    // second case.
    const bool from_json = option_truthy(context_.get_option("validate.val_from_json", json()));
    std::vector<std::string> c_outputs;
    // The sample count is required in both modes, even though only the store branch uses it to
    // make labels.
    if (!metrics.n_samples) throw KeyError("'n_samples'");
    const json& n_samples = *metrics.n_samples;
    if (from_json) {
        const json& conf = solution_.get_c_config();
        if (!conf.contains("json_c_net_out")) throw KeyError("'json_c_net_out'");
        const json& out = conf.at("json_c_net_out");
        if (!out.is_array() || out.size() != 3)
            throw ValueError(fmt::format("json_c_net_out: expected 3 items, got {}", out.is_array() ? out.size() : 1));
        for (const auto& n : out.at(0)) c_outputs.push_back(value_text(n));
    } else {
        if (!graph_desc_store_) throw RuntimeError("the report has no model report store");
        const long long count = n_samples.is_number() ? n_samples.get<long long>() : 0;
        for (const auto& detail : graph_desc_store_->get_output_details()) {
            std::string ids;
            // Ids are joined with a comma and a space, so m_ids 3 and 7 end the label with ",
            // m_id=[3, 7]".
            for (const auto& m : detail.at("m_ids")) ids += (ids.empty() ? "" : ", ") + value_text(m);
            c_outputs.push_back(_tensor_detail_to_str(detail, "name+shape", count) + ", m_id=[" + ids + "]");
        }
    }
    // Assignment starts only after the labels are complete, so a throw above leaves the former
    // metrics whole. From here the fields differ: missing categories keep the earlier ones, the
    // labels are replaced, and extra entries are merged key by key.
    metrics_.n_samples = n_samples;
    metrics_.mode = std::move(metrics.mode);
    if (metrics.cats) metrics_.cats = std::move(metrics.cats);
    metrics_.c_outputs = std::move(c_outputs);
    for (auto it = metrics.extra.begin(); it != metrics.extra.end(); ++it) metrics_.extra[it.key()] = it.value();
}

void Report::set_features_metrics(json outs, std::optional<json> matches, const std::string& metric,
                                  const std::string& cat) {
    // The errors are recorded even without a store. With one, they are also passed on to be
    // attached to the model layers.
    metrics_.features = FeatureErrors{cat, std::move(outs), std::move(matches), metric};
    if (!graph_desc_store_) return;
    std::string upper = cat;
    // The character goes through unsigned char because toupper is undefined for negative values.
    // The result serves only the error label: metric "l2r" with category "x-cross" reads "l2r
    // (X-CROSS)".
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    FeatureErrors& f = *metrics_.features;
    // The store appends the output matches to the record's own list.
    if (!f.matches || f.matches->is_null()) {
        // Without a list of matches the store gets a temporary one to append to, and the record's
        // own matches stay empty. set_final_val_error relies on this to tell measured features
        // from plain output errors.
        json local = json::array();
        graph_desc_store_->set_errors(f.outs, local, metric + " (" + upper + ")");
    } else {
        graph_desc_store_->set_errors(f.outs, *f.matches, metric + " (" + upper + ")");
    }
}

void Report::set_final_val_error(const std::string& cat, const std::string& metric, long long idx, double val) {
    // The global error is stored before any check, so it reaches the JSON report even when there
    // are no categories or the category is unknown and the call throws.
    global_val_ = GlobalValError{val, metric, idx, cat};
    if (!metrics_.cats || metrics_.cats->empty()) return;
    const auto it = std::find_if(metrics_.cats->begin(), metrics_.cats->end(),
                                 [&](const auto& c) { return c.first == cat; });
    if (it == metrics_.cats->end()) throw KeyError(fmt::format("'{}'", cat));
    json outs = json::array();
    for (const auto& entry : it->second) {
        for (const auto& item : entry.n_metrics) {
            // The first item with the metric's name is taken from each entry. An entry without it
            // adds nothing, so the list can be shorter than the category.
            if (item->name() == metric) {
                outs.push_back(item->value());
                break;
            }
        }
    }
    // Feature errors that came with matches are more detailed and are kept. Only when there are
    // none do the per-output values take their place.
    const auto& f = metrics_.features;
    if (!f || !f->matches || f->matches->is_null() || f->matches->empty())
        set_features_metrics(std::move(outs), std::nullopt, metric, cat);
}

// ---------------------------------------------------------------- text sections

void Report::print_sections(LoggerWriter& writer, const std::vector<std::string>& sec_desc, int detailed_level) {
    // A section is printed when it is named in the list or when the list holds "full". The order
    // of output is fixed by the code below, not by the order of the list.
    auto req = [&](std::string_view name) {
        return std::find(sec_desc.begin(), sec_desc.end(), name) != sec_desc.end() ||
               std::find(sec_desc.begin(), sec_desc.end(), "full") != sec_desc.end();
    };
    // The store is looked up only when a section needs it, so a report without one can still print
    // execution, validation or generation text.
    auto store = [&]() -> ModelReportStore& {
        if (!graph_desc_store_) throw RuntimeError("the report has no model report store");
        return *graph_desc_store_;
    };
    if (req("header")) store().print_header(writer);
    if (req("graph")) store().print_imported_model(writer, 0, is_ozmirn_rt() ? false : detailed_level > 1);
    if (req("c-graph")) store().print_c_graph_desc(writer);
    if (req("execution")) writer.print(execution_report_);
    if (req("validation")) writer.print(validation_report_);
    if (req("complexity")) store().print_complexity_table(writer, detailed_level > 1);
    // Comments do not depend on the requested sections: they are printed whenever there are some.
    if (!comments_.empty()) {
        TableWriter table;
        table.set_title("Comments");
        for (const auto& c : comments_) table.add_row(std::vector<Cell>{Cell(c)});
        table.print_to(writer);
    }
    if (req("metrics")) _print_metrics(&writer);
    if (req("ood")) _print_ood(&writer);
    if (req("generation") && !generation_report_.empty()) writer.print(generation_report_);
    if (!generated_files_.empty() && req("gen_files")) {
        TableWriter table;
        table.set_title(fmt::format("Generated files ({})", generated_files_.size()));
        for (const auto& f : generated_files_) table.add_row(std::vector<Cell>{Cell(f)});
        table.print_to(writer);
    }
}

void Report::_print_metrics(LoggerWriter* writer) {
    // The fallback writer lives in this optional for the whole function, because the pointer set
    // below refers to it. It is made only when the caller passes none.
    std::optional<LoggerWriter> own;
    if (!writer) {
        own.emplace(LoggerWriter::logger_info(logger_ ? *logger_ : ::corvane::get_logger("Report")));
        writer = &*own;
    }
    if (!metrics_.cats) return;
    const MetricCategories& cats = *metrics_.cats;
    const auto find_cat = [&](std::string_view n) {
        return std::find_if(cats.begin(), cats.end(), [&](const auto& c) { return c.first == n; });
    };
    // The columns come from the first entry of "c-model", or of "x-cross" when that category is
    // missing. Having no categories at all returns quietly above, but having neither of these two
    // is an error.
    auto head = find_cat("c-model");
    if (head == cats.end()) head = find_cat("x-cross");
    if (head == cats.end() || head->second.empty())
        throw ValueError("no c-model or x-cross metrics to summarise");

    TableWriter table(0, "-");
    table.set_title("Evaluation report (summary)");
    std::vector<Cell> header{Cell("Output")};
    // This list has two uses: it fixes the column order for the rows, and it supplies the legend
    // under the table. Custom and experimental metrics stay out of both.
    std::vector<std::pair<std::string, std::string>> notes;
    std::size_t max_len = 0;
    for (const auto& item : head->second.front().n_metrics) {
        if (item->is_custom() || item->is_experimental()) continue;
        header.emplace_back(item->name());
        notes.emplace_back(item->name(), item->desc());
        max_len = std::max(max_len, item->name().size());
    }
    header.emplace_back("tensor");
    table.set_header(header);
    // The conditional mixes a stored vector with a temporary, so it yields a copy, and binding it
    // to the const reference keeps that copy alive to the end of the function.
    const std::vector<std::string>& c_outputs = metrics_.c_outputs ? *metrics_.c_outputs : std::vector<std::string>{};
    for (const auto& [cat, entries] : cats) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const OutputMetricsEntry& e = entries[i];
            std::vector<Cell> row{Cell(e.desc)};
            // Cells follow the header's metric names: an entry lacking one leaves its cell empty.
            for (const auto& [name, desc] : notes) {
                (void)desc;
                std::string cell;
                for (const auto& item : e.n_metrics) {
                    if (item->is_custom() || item->is_experimental() || item->name() != name) continue;
                    cell = item->to_str();
                    break;
                }
                row.emplace_back(cell);
            }
            // Labels are matched by position within a category, and the position restarts at 0 for
            // each one. An entry beyond the labels throws before anything is printed, since the
            // table goes out only at the end.
            if (i >= c_outputs.size()) throw IndexError("list index out of range");
            row.emplace_back(c_outputs[i]);
            table.add_row(row);
        }
    }
    table.add_note("");
    // Names are padded to the longest one so the colons line up: with "acc" and "rmse" the longest
    // is 4, and "acc" gets one extra space.
    for (const auto& [name, desc] : notes)
        table.add_note(" " + name + std::string(max_len - name.size(), ' ') + " : " + desc);
    table.print_to(*writer);
}

void Report::_print_ood(LoggerWriter* writer) {
    if (!ood_info_ || !ood_info_->is_array() || ood_info_->empty())
        throw ValueError("no OOD accuracy figures to report");
    std::optional<LoggerWriter> own;
    if (!writer) {
        own.emplace(LoggerWriter::logger_info(logger_ ? *logger_ : ::corvane::get_logger("Report")));
        writer = &*own;
    }
    TableWriter table(0, "-");
    table.set_title("OOD accuracy report (OOD Balanced Accuracy vs Baseline Balanced Accuracy)");
    table.set_header(std::vector<Cell>{Cell("OOD_bal_acc"), Cell("bl_bal_acc")});
    // The detector's threshold pass measures its own accuracy alone: no baseline figure then.
    const auto figure = [&](std::size_t i) {
        // A missing or non-numeric position becomes "n/a" instead of an error, so a list holding
        // only 91.5 gives "91.5%" and "n/a".
        return i < ood_info_->size() && ood_info_->at(i).is_number() ? value_text(ood_info_->at(i)) + "%" : std::string("n/a");
    };
    table.add_row(std::vector<Cell>{Cell(figure(0)), Cell(figure(1))});
    table.add_note("");
    table.add_note(" OOD_bal_acc : OOD Balanced Accuracy");
    table.add_note(" bl_bal_acc  : Baseline Balanced Accuracy");
    table.add_note("");
    table.print_to(*writer);
}

// ---------------------------------------------------------------- records

void Report::append_validation_report(const json& buff) {
    // Text is added to what is already there, so several calls build up one section. A value that
    // is not a string, null included, is ignored.
    if (buff.is_string()) validation_report_ += buff.get<std::string>();
}

void Report::append_execution_report(const json& buff, std::optional<json> exec_time) {
    if (buff.is_string()) execution_report_ += buff.get<std::string>();
    if (exec_time) {
        // Emptiness has to be read before the next line moves the value away. An empty record
        // still replaces the stored one, which makes update_c_info stop early, but it is not sent
        // to the store.
        const bool non_empty = exec_time->is_object() && !exec_time->empty();
        execution_report_dict_ = std::move(*exec_time);
        if (graph_desc_store_ && non_empty) graph_desc_store_->set_perf(execution_report_dict_);
    }
}

void Report::append_generation_report(const json& buff) {
    if (buff.is_string()) generation_report_ += buff.get<std::string>();
}

void Report::update_memory_footprint(json memory_footprint) {
    // Without a store the footprint is dropped, not kept for a later build, so build has to come
    // first.
    if (graph_desc_store_) graph_desc_store_->update_mf(std::move(memory_footprint));
}

void Report::append_comment(const json& comment, const std::function<void(const std::string&)>& writer) {
    // A comment that is not a string is neither passed to the writer nor kept. The writer runs
    // first, so if it throws, the comment is not recorded.
    if (!comment.is_string()) return;
    if (writer) writer(comment.get<std::string>());
    comments_.push_back(comment.get<std::string>());
}

void Report::save_c_graph_desc(const std::string& f_name) {
    if (!graph_desc_store_) throw RuntimeError("the report has no model report store");
    graph_desc_store_->save_c_graph_desc(f_name);
}

json Report::get_input_details() const {
    return graph_desc_store_ ? graph_desc_store_->get_input_details() : json::array();
}

json Report::get_output_details() const {
    return graph_desc_store_ ? graph_desc_store_->get_output_details() : json::array();
}

// ---------------------------------------------------------------- JSON report

json Report::get_dict_report() const {
    // The store's report is the base, and the keys set below replace any of the same name in it.
    // Without a store the document holds only the validation and version entries.
    json doc = graph_desc_store_ ? graph_desc_store_->get_dict_report() : json::object();
    doc["val_error"] = global_val_.value;
    // For category "x-cross", metric "l2r" and index 2 the text is "x-cross (l2r) #2"; an unset
    // category or metric reads "None".
    doc["val_error_desc"] = fmt::format("{} ({}) #{}", global_val_.cat.value_or("None"),
                                        global_val_.metric.value_or("None"), global_val_.idx);
    json val_metrics = json::array();
    if (metrics_.cats) {
        for (const auto& [cat, entries] : *metrics_.cats) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const OutputMetricsEntry& e = entries[i];
                // The same position rule as in _print_metrics applies: each entry needs an output
                // label at its index within the category.
                if (!metrics_.c_outputs || i >= metrics_.c_outputs->size())
                    throw IndexError("list index out of range");
                json rec = json::object();
                rec["ts_name"] = (*metrics_.c_outputs)[i];
                rec["desc"] = e.desc;
                for (const auto& item : e.n_metrics) {
                    if (item->is_experimental() || item->is_custom()) continue;
                    json v = item->value();
                    // Accuracy is held as a fraction and shown as a percentage, so 0.9731 becomes
                    // the string "97.31%". Other metrics, and an accuracy that is already text,
                    // keep their value.
                    if (item->name() == "acc" && !v.is_string() && v.is_number())
                        v = fmt::format("{:.2f}%", v.get<double>() * 100.0);
                    rec[item->name()] = std::move(v);
                }
                val_metrics.push_back(std::move(rec));
            }
        }
    }
    doc["val_metrics"] = std::move(val_metrics);
    doc["cli_version"] = context_.get_sefazuth_dict();
    doc["cli_version_str"] = context_.get_sefazuth_str();
    if (option_truthy(context_.get_option("env._DEBUG", json()))) {
        doc["version"] = IR_VERSION_STR;
        json extra = json::object();
        extra["allocation_state"] = solution_.allocation_state_to_json();
        for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
    }
    return doc;
}

json Report::to_ir(const json& builder) const {
    (void)builder;
    json out = json::object();
    out["report"] = get_dict_report();
    out["this_type"] = to_string(get_this_type());
    return out;
}

// Patches the C info data step by step from the recorded state. The footprint comes first and does
// not depend on a run; everything after it needs an execution record. A throw midway leaves the
// earlier patches applied.
void Report::update_c_info() {
    c_info::CInfoData& data = c_info_obj();
    c_info::CInfoPatcher& patcher = data.patcher();
    const json from_json = context_.get_option("validate.val_from_json", json());
    auto value_or_null = [](const json& rec, const char* key) { return rec.contains(key) ? rec.at(key) : json(); };
    auto need = [](const json& rec, const char* key) -> const json& {
        if (!rec.is_object() || !rec.contains(key)) throw KeyError(fmt::format("'{}'", key));
        return rec.at(key);
    };

    // 1. memory footprint
    if (!option_truthy(from_json)) {
        // Validation from JSON skips this step, so only the other flows need the store and its
        // footprint to be present.
        if (!graph_desc_store_) throw RuntimeError("the report has no model report store");
        const std::optional<json>& mf = graph_desc_store_->get_memory_footprint();
        if (!mf) throw RuntimeError("the model report store has no memory footprint");
        json named = json::object();
        // Each pair holds the patcher's name and then the footprint's key, so "weights" is passed
        // as "weights_bytes". A key the footprint lacks is passed as null.
        const std::pair<const char*, const char*> keys[] = {
            {"mcu_series", "series"},        {"weights_bytes", "weights"},
            {"toolchain", "toolchain"},      {"activations_bytes", "activations"},
            {"io_bytes", "io"},              {"kernel_flash_bytes", "kernel_flash"},
            {"kernel_ram_bytes", "kernel_ram"}, {"toolchain_flash_bytes", "toolchain_flash"},
            {"toolchain_ram_bytes", "toolchain_ram"}};
        for (const auto& [kw, key] : keys) named[kw] = value_or_null(*mf, key);
        patcher.add_memory_footprint(named);
    }
    // 2.-5. whole-network execution and the device
    const json& rep = execution_report_dict_;
    // Without an execution record the method ends here, which skips the validation steps too and
    // leaves the execution and validation data already in the document untouched.
    if (!rep.is_object() || rep.empty()) return;
    // Both wipes come before the additions below, so entries from an earlier run are cleared
    // without touching the new ones.
    patcher.wipe_execution_info();
    patcher.wipe_validation_data();
    // No layer id is given here because the figures cover the whole network. Only this call
    // carries the init and install times; the per-layer calls pass 0.0 for them.
    patcher.add_execution_info(std::nullopt, json(), json(), need(rep, "cycles"), need(rep, "init_time_ms"),
                               need(rep, "install_time_ms"), need(rep, "duration_ms"), json());
    patcher.add_validation_device(need(rep, "device"));
    // 6. NPU flow: only for an exactly false "from JSON" option
    const bool npu = is_ozmirn_rt() && from_json.is_boolean() && !from_json.get<bool>();
    // 7. per-layer execution
    const json layers = rep.contains("layers") ? rep.at("layers") : json();
    if (layers.is_array() && !layers.empty()) {
        std::vector<json> epoch_names;
        // An unset option arrives as null. Step 1 then treats it as not from JSON, but it does not
        // turn the NPU flow on, so the epoch names are still read from the graph.
        if (npu) {
            epoch_names.clear();
        } else {
            for (const c_info::EpochNode* n : data.get_main_graph().get_executed_epoch_list()) epoch_names.push_back(n->name);
        }
        // extra_hybrids lists positions of layers whose cost belongs to another layer. With 5
        // layers where layer 1 lists 2 and 3, the layers left are 0, 1 and 4, so 3 epoch names are
        // expected.
        std::vector<std::size_t> extra;
        for (const auto& l : layers)
            for (const auto& p : need(l, "extra_hybrids")) extra.push_back(p.get<std::size_t>());
        std::vector<std::size_t> not_extra;
        for (std::size_t i = 0; i < layers.size(); ++i)
            if (std::find(extra.begin(), extra.end(), i) == extra.end()) not_extra.push_back(i);
        // The NPU flow has no epoch names to pair with, so it gets one null per remaining layer,
        // which also makes the size check below hold.
        if (npu) epoch_names.assign(not_extra.size(), json());
        // Names and layers are paired purely by position, so unequal counts would put times on the
        // wrong epochs.
        if (not_extra.size() != epoch_names.size())
            throw AssertionError("Executed layers and benchmarked layers sizes mismatch");
        for (std::size_t k = 0; k < not_extra.size(); ++k) {
            const json& e = layers.at(not_extra[k]);
            // Cycles, duration and counters are copies, because the extra layers are added to them
            // while the execution record itself must stay unchanged.
            json cycles = need(e, "cycles");
            json duration = need(e, "duration_ms");
            json counters = e.contains("counters") ? e.at("counters") : json::array();
            for (const auto& pj : need(e, "extra_hybrids")) {
                const std::size_t p = pj.get<std::size_t>();
                if (p >= layers.size()) throw IndexError("list index out of range");
                const json& h = layers.at(p);
                // Integer cycles stay integers, so 1200 and 300 give 1500; if either side is a
                // float, the sum is a float. Durations are always added as floats.
                cycles = cycles.is_number_integer() && need(h, "cycles").is_number_integer()
                             ? json(cycles.get<long long>() + h.at("cycles").get<long long>())
                             : json(cycles.get<double>() + need(h, "cycles").get<double>());
                duration = duration.get<double>() + need(h, "duration_ms").get<double>();
                const bool has_counters = h.contains("counters");
                const json hc = has_counters ? h.at("counters") : json::array();
                json sum = json::array();
                // The sum stops at the shorter list: 10, 20, 30 plus 1, 2 gives 11, 22. An extra
                // layer without counters adds zeros and keeps the full length, and a main layer
                // without counters stays empty.
                for (std::size_t i = 0; i < counters.size(); ++i) {
                    if (has_counters && i >= hc.size()) break;
                    const json add = has_counters ? hc.at(i) : json(0);
                    sum.push_back(counters[i].is_number_integer() && add.is_number_integer()
                                      ? json(counters[i].get<long long>() + add.get<long long>())
                                      : json(counters[i].get<double>() + add.get<double>()));
                }
                counters = std::move(sum);
            }
            const json& m_id = need(e, "m_id");
            // The patcher takes the id as text, so the number 7 is passed as "7".
            const std::string mid_text = m_id.is_string() ? m_id.get<std::string>() : value_text(m_id);
            patcher.add_execution_info(mid_text, epoch_names[k], need(e, "node_name"), cycles, 0.0, 0.0, duration,
                                       counters);
        }
    }
    // 8. validation data and metrics
    const json doc = get_dict_report();
    // The metrics are read from the JSON report, so they arrive already filtered and formatted,
    // with accuracy as a percentage string. With no entries, the global error is not written
    // either.
    const json& vm = doc.at("val_metrics");
    if (vm.empty()) return;
    patcher.add_validation_data(value_or_null(doc, "val_error"),
                                doc.contains("val_error_desc") ? doc.at("val_error_desc") : json("None"));
    // The left name is the patcher's and the right one is the metric's key in the report. A metric
    // that was not computed is passed as null, so each record has the same set of keys.
    const std::pair<const char*, const char*> mkeys[] = {
        {"accuracy", "acc"},  {"cosine_similarity", "cos"}, {"description", "desc"}, {"l2r", "l2r"},
        {"mean_absolute_error", "mae"}, {"mean", "mean"}, {"nash_sutcliffe", "nse"}, {"rmse", "rmse"},
        {"std_dev", "std"}, {"snr", "snr"}};
    for (const auto& rec : vm) {
        json named = json::object();
        for (const auto& [kw, key] : mkeys) named[kw] = value_or_null(rec, key);
        patcher.add_validation_metrics(named);
    }
}

}  // namespace corvane
