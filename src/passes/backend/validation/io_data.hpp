// Base of the validation-data passes: reading the user's data files (CSV, the archive layout the
// data saver writes), the generated model's I/O shapes and formats, and one-line statistics.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class LoggerWriter;

// The generated model's inputs (or outputs) as the C code lays them out: names, per-sample
// shapes (no batch axis; H, W[, D, E], CH) and formats, in C order.
struct CIoInfos {
    std::vector<std::string> names;
    std::vector<NdShape> shapes;
    std::vector<AIFormat> formats;
};

class IOData : public AIPass {
public:
    // A text file with one sample per row: values separated by commas and/or blanks; empty lines
    // and lines starting with '#' are skipped. float64 array (rows, values per row); a single row
    // gives a 1-D array. ValParamError naming the file and line for a value that is no number or
    // for rows of different lengths; OSError naming the file when it cannot be read.
    static NdArray _load_csv(const std::filesystem::path& filename);
    // The archive layout of the data saver: members "m_inputs_<k>" and "m_outputs_<k>" (k from
    // 1) give the inputs and the outputs in that order; an archive without such names gives its
    // members in stored order, all as inputs. ValParamError for a gap in the numbering.
    static std::pair<std::vector<NdArray>, std::vector<NdArray>> _load_npz(const std::filesystem::path& filename,
                                                                           LoggerWriter& writer);
    // From the C description's "c_net_in" / "c_net_out" records. KeyError naming the key when the
    // description has none; ValueError naming the record for a malformed one.
    CIoInfos _get_c_io_infos(std::string_view key) const;
    // "<dtype>, <shape>, min=.., max=.., mean=.., std=.." (NaNs left out of the figures).
    static std::string _stat_desc(const NdArray& array);

    // A format from a C description's format record (AIFormat::to_ir layout).
    static AIFormat format_from_record(const nlohmann::ordered_json& record);

protected:
    explicit IOData(AIPassType this_type) : AIPass(this_type) {}
};

}  // namespace corvane
