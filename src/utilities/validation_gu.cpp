#include "utilities/validation_gu.hpp"
#include "utilities/runtime_names.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace corvane::gu {

NdArray remove_nans(const NdArray& a) {
    std::vector<std::int64_t> keep;
    for (std::int64_t i = 0; i < a.size(); ++i)
        if (!std::isnan(a.get(i))) keep.push_back(i);
    return a.flatten().take(keep, 0);
}

bool is_int_value(double v) { return std::isfinite(v) && std::trunc(v) == v; }

std::string sanitize_name(std::string_view name) {
    std::string out;
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        out.push_back(ok ? ch : '_');
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
    // As the importers name the layer (sanitize_name): a run-time symbol's stem takes a '_'.
    return avoid_runtime_symbols(std::move(out));
}

}  // namespace corvane::gu
