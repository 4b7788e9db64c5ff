// The relocatable image of a generated model for Cortex-M: the generated sources and the run-time
// sources compiled position-independent (data reached through the GOT in r9), linked at address
// 0 keeping their relocations, and written as one file a loader can install at any address.
//
// Image file (little-endian 32-bit words): the load region, which begins with the header
//   [0] magic "CVRL"  [1] version 1  [2] load size  [3] bss size  [4] GOT offset
//   [5] entry offset  [6] relocation count  [7] reserved
// followed by the relocation table: one load-region offset per word to which the load address is
// added. The entry is `unsigned corvane_img_entry(unsigned op, unsigned a, unsigned b, unsigned c)`
// (op 0 create, 1 init(pools, pool sizes, pool count), 2 inputs(&n), 3 outputs(&n),
// 4 run(inputs, outputs), 5 destroy, 6 weights(blob, size) for the next init), called with r9 at
// the GOT. A split image leaves the weight tables out: the application gives them with op 6.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/backend/builds/relocatable_object_builder.hpp"

namespace corvane {

class Logger;

// The tool chain and the run-time sources the image is built with.
struct RelocToolchain {
    std::string compiler = "arm-none-eabi-gcc";
    std::vector<std::string> core_flags;
    std::filesystem::path rt_src_dir;
    std::filesystem::path rt_inc_dir;

    // Cross compiler from PATH, core flags from the target's build options, the run-time sources
    // of the installation (or of the source tree when the program runs from it).
    static RelocToolchain for_target(const nlohmann::ordered_json& build_options);
};

class RelocatableGenerator final : public RelocatableImageGenerator {
public:
    RelocatableGenerator(Logger* logger, nlohmann::ordered_json options, RelocToolchain toolchain);
    std::string build(const std::vector<std::string>& c_files) override;
    nlohmann::ordered_json post_process(const std::string& elf_file) override;
    std::string failure_reason() const override { return reason_; }

private:
    std::string reason_ = "the generator produced nothing";
    bool verbose_ = false;  // the build's commands on the log (a verbosity above 1, or the debug flag)
    bool run(const std::vector<std::string>& argv, const std::string& what);
    Logger* logger_;
    nlohmann::ordered_json options_;
    RelocToolchain tc_;
};

// The C file holding the image of the network `name` as an array (option "gen-c-files"): an
// artefact for the user's firmware, not a source of the network itself.
std::string relocatable_image_c_file(const std::string& name);
// That file's text, a C array `<name>_img_rel` of the image's bytes (16 to a row), written to
// `out` as it is made.
void write_relocatable_image_c(std::ostream& out, const std::string& name, std::string_view bytes);

// The real generator, with the target's build options (null when the target has none).
std::unique_ptr<RelocatableImageGenerator> make_relocatable_generator(Logger* logger,
                                                                      const nlohmann::ordered_json& options,
                                                                      const nlohmann::ordered_json& build_options);

// `bytes` as Intel HEX records placed from `base`: extended linear address records where the
// upper half of the address changes (none while it is 0), data records of up to 16 bytes that never cross a 64 KiB
// boundary, the end-of-file record. RelocCompilationError when the bytes do not fit below 4 GiB.
std::string intel_hex(const std::string& bytes, std::uint64_t base);

// An address option ("0x08100000", "135266304"): RelocCompilationError naming the text when it is
// no number or does not fit in 32 bits.
std::uint32_t parse_address(const std::string& text);

// The relocation table and header of an image's load region, checked: RelocCompilationError
// for a relocation of another kind than R_ARM_RELATIVE, or one outside the region.
std::string compose_relocatable_image(std::string load_region, const std::string& rel_dyn);

}  // namespace corvane
