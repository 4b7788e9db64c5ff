// The closing passes that look at the target: MemoryDeviceChecker holds the placement to the
// device's RAM and flash, LicenseGenerator writes the notice beside the generated code.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "passes/backend/c_writers/license_generator.hpp"
#include "passes/middleend/analysis/memory_device_checker.hpp"
#include "unit/analysis/analysis_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;
namespace fs = std::filesystem;

namespace {

// Each call builds a new value, so an allocation entry and its later release entry refer to the
// same buffer only because both are given the same name and size.
BufferAllocation buf(const std::string& name, std::int64_t size) { return BufferAllocation(name, size, 1); }

// Places buffers a and b (live together) in the given pools, or the default pool, as the
// activation placement of the run (or its states placement).
void place(PassRun& run, std::int64_t a, std::int64_t b, std::optional<std::vector<HeapOverlayPool>> pools = {},
           bool states = false) {
    // The allocator is handed a pointer to these options, so they must be a named local declared
    // before it that outlives it.
    const MemoryOptions memory = MemoryOptions::from(run.context());
    HeapOverlayAllocator front(&memory, false);
    // Without pools the allocator starts from its default pool; with them it uses just the pools
    // given.
    const auto start = pools ? front.allocation_init(true, *pools) : front.allocation_init(true);
    Schedule s;
    // Both buffers are allocated before either is released, so neither can reuse the other's space
    // and the need is the sum: 100,000 and 96,608 take 196,608 B.
    s.emplace_back(buf("a", a), true);
    s.emplace_back(buf("b", b), true);
    s.emplace_back(buf("a", a), false);
    s.emplace_back(buf("b", b), false);
    auto [placement, ok] = front.allocation_try(start, s);
    // ASSERT_TRUE returns from this helper alone, not from the calling test, which goes on without
    // the placement.
    ASSERT_TRUE(ok);
    // Activations and states are stored separately, so a test can call place() twice on one run
    // and have both in force.
    if (states) run.ir.get_solution()->update_states_allocation_state(placement, s);
    else run.ir.get_solution()->update_allocation_state(placement, s);
}

// The device table is read from the targets directory of the source tree, so the build has to
// define CORVANE_SOURCE_DIR. The target may be empty, which stands for the generic device.
void set_device(PassRun& run, const std::string& target) {
    const InstallationInfo info(fs::path(CORVANE_SOURCE_DIR) / "targets");
    run.context().set_device_info(std::make_shared<AIDeviceInfo>(target, info));
}

// Sets just the recorded size of the weights section; no weight tensors are built, so a test can
// pick a size to the byte.
void set_weights(PassRun& run, std::int64_t size) {
    run.ir.get_solution()->get_c_config()[std::string(labels::WEIGHTS)]["size"] = size;
}

// The message of the UnfeasibleAllocation the checker raises, or "<no error>".
std::string fit_error(PassRun& run);

// pelmof4: 196,608 B of RAM and 1,048,576 B of flash in the installed device table.
TEST(MemoryDeviceChecker, APlacementWithinTheDevicePasses) {
    PassRun run;
    set_device(run, "pelmof4");
    // 100,000 + 96,608 = 196,608: a need equal to the limit still fits.
    place(run, 100000, 96608);  // exactly the RAM
    set_weights(run, 1048576);  // exactly the flash
    const Ran r = gated_run<MemoryDeviceChecker>(run);
    // A skipped checker would raise nothing either, so the gate is asserted before the outcome is
    // given any meaning.
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::UNCHANGED);
}

TEST(MemoryDeviceChecker, TooLargeANeedNamesThePoolAndBothSizes) {
    {
        PassRun run;
        set_device(run, "pelmof4");
        // One byte over. Need and capacity both print as 192.00 KiB, so the message is clear only
        // because it also gives the exact byte counts.
        place(run, 100000, 96609);
        EXPECT_EQ(fit_error(run),
                  "The model does not fit the device: the pools placed in RAM need 196,609 B (192.00 KiB) "
                  "(activations pool \"" + std::string(labels::DEFAULT_MEM_POOL_NAME) +
                      "\": 196,609 B (192.00 KiB)) but the device pelmof4 has 196,608 B (192.00 KiB) of RAM");
    }
    {
        // The states pools share the RAM with the activations.
        PassRun run;
        set_device(run, "pelmof4");
        place(run, 60000, 40000);
        // The states add 60,000 + 36,609 = 96,609 B to the 100,000 B of activations. Either
        // placement alone would fit; the sum is one byte too large.
        place(run, 60000, 36609, std::nullopt, true);
        EXPECT_EQ(fit_error(run),
                  "The model does not fit the device: the pools placed in RAM need 196,609 B (192.00 KiB) "
                  "(activations pool \"default_pool\": 100,000 B (97.66 KiB), states pool \"default_pool\": "
                  "96,609 B (94.34 KiB)) but the device pelmof4 has 196,608 B (192.00 KiB) of RAM");
    }
    // No activations are placed here, so the flash limit has to be checked on the weights alone.
    PassRun run;
    set_device(run, "pelmof4");
    set_weights(run, 1048577);
    EXPECT_EQ(fit_error(run),
              "The model does not fit the device: the weights pool \"weights\" needs 1,048,577 B (1.00 MiB) but "
              "the device pelmof4 has 1,048,576 B (1.00 MiB) of flash");
}

TEST(MemoryDeviceChecker, APoolAtTheUsersAddressIsNotTheDevicesRam) {
    PassRun run;
    set_device(run, "pelmof4");
    PoolOptions ext;
    ext.name = "ext_sdram";
    ext.base_address = std::int64_t{0x60000000};
    ext.max_size = 8 * 1024 * 1024;
    // 4 MiB + 1 MiB fits the pool's own 8 MiB but is far above the device's 192 KiB, so the check
    // would fail if this pool were counted as RAM.
    place(run, 4 * 1024 * 1024, 1024 * 1024, std::vector<HeapOverlayPool>{HeapOverlayPool({}, ext)});
    EXPECT_EQ(gated_run<MemoryDeviceChecker>(run).outcome, AIPassOutcome::UNCHANGED);
}

TEST(MemoryDeviceChecker, TheGenericDeviceHasNothingToCheck) {
    PassRun run;
    // No device has been set at all at this point; the empty target name below is the second way
    // to be generic.
    EXPECT_FALSE(gated_run<MemoryDeviceChecker>(run).gate);
    set_device(run, "");
    // Two buffers of 16 MiB, more than the named device above could hold, so the closed gate comes
    // from the missing limits and not from a small need.
    place(run, 1 << 24, 1 << 24);
    EXPECT_FALSE(gated_run<MemoryDeviceChecker>(run).gate);
}

// Any other exception type passes through and fails the test. An error without a message gives an
// empty string, which stays distinct from "<no error>"; a skipped pass also gives "<no error>".
std::string fit_error(PassRun& run) {
    try {
        gated_run<MemoryDeviceChecker>(run);
    } catch (const UnfeasibleAllocation& e) {
        return e.mess().value_or("");
    }
    return "<no error>";
}

// The process id keeps test processes running at the same time apart. Two instances within one
// process would share the directory, so only one may be alive at a time.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("ana_license_" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same id may have left when it ended before its
        // destructor ran.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // touch() returns.
    void touch(const std::string& name) const { std::ofstream(path / name) << "/* x */\n"; }
    fs::path path;
};

// A file that cannot be opened reads as an empty string, so a missing notice shows up as a failed
// comparison.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LicenseGenerator, WritesTheNoticeForTheNetworksGeneratedFiles) {
    TempDir dir;
    // Two files must stay out of the notice: other.c lacks the network's name, and net_report.txt
    // has it but is not C code. The creation order differs from the sorted order expected below.
    for (const char* f : {"net_data.c", "net.h", "net.c", "other.c", "net_report.txt"}) dir.touch(f);
    PassRun run;
    run.context().set_option("general.output_dir", dir.path.string());
    run.context().set_option("general.name", "net");
    const Ran r = gated_run<LicenseGenerator>(run);
    ASSERT_TRUE(r.gate);
    EXPECT_EQ(r.outcome, AIPassOutcome::SUCCESS);
    EXPECT_EQ(read(dir.path / "net_LICENSE.txt"),
              gu::get_project_copyright() +
                  "\n\nThis notice covers the following files, generated by Corvane Core:\n"
                  "    net.c\n    net.h\n    net_data.c\n");
}

TEST(LicenseGenerator, NoGeneratedCodeNoNotice) {
    TempDir dir;
    // C code is present, but none that carries the network's name.
    dir.touch("other.c");
    PassRun run;
    run.context().set_option("general.output_dir", dir.path.string());
    run.context().set_option("general.name", "net");
    EXPECT_FALSE(gated_run<LicenseGenerator>(run).gate);
    EXPECT_FALSE(fs::exists(dir.path / "net_LICENSE.txt"));
    // Iterating a missing directory can throw in std::filesystem; the gate has to answer no
    // instead.
    run.context().set_option("general.output_dir", (dir.path / "absent").string());
    EXPECT_FALSE(gated_run<LicenseGenerator>(run).gate);
}

}  // namespace
