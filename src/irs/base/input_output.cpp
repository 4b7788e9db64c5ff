#include "irs/base/input_output.hpp"

namespace corvane {

const std::vector<NdArray>& InputOutput::get_data(IOType kind, RunPlatform platform) const {
    static const std::vector<NdArray> none;
    if (auto it = data_.find({kind, platform}); it != data_.end()) return it->second;
    if (platform != RunPlatform::X86_PYTHON) return none;
    const std::vector<RunPlatform> stand_ins =
        kind == IOType::INPUT ? std::vector<RunPlatform>{RunPlatform::USER_FILE, RunPlatform::RANDOM}
                              : std::vector<RunPlatform>{RunPlatform::X86_TFLITE, RunPlatform::X86_KERAS};
    for (RunPlatform p : stand_ins)
        if (auto it = data_.find({kind, p}); it != data_.end()) return it->second;
    return none;
}

}  // namespace corvane
