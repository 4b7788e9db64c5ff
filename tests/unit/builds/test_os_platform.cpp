/*
 * Maps system and machine names to a platform, a platform to its folder name, and a program name
 * to its location. The last two name checks expect a host that counts as XNIX.
 */
#include "utilities/os_platform.hpp"

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

TEST(OSPlatform, SystemAndMachineNames) {
    // "Windows darwin" must give WINDOWS, so the Windows name wins when both occur.
    struct Case {
        const char* system;
        const char* machine;
        OSPlatform expected;
    } cases[] = {{"Linux", "x86_64", OSPlatform::XNIX},        {"AIX", "powerpc", OSPlatform::XNIX},
                 {"WINDOWS", "ARM64", OSPlatform::WINDOWS},     {"Windows darwin", "i386", OSPlatform::WINDOWS},
                 {"Darwin", "arm64", OSPlatform::MACARM},       {"Darwin", "x86_64", OSPlatform::MAC}};
    for (const auto& c : cases) EXPECT_EQ(platform_from_names(c.system, c.machine), c.expected) << c.system;
    // Machine names on Darwin match by exact case: "arm64" is known, "ARM64" is refused.
    for (const auto& [system, machine] : {std::pair{"Darwin", "i386"}, {"Darwin", "ARM64"}, {"FreeBSD", "amd64"},
                                          {"cygwin_nt-10.0", "x86_64"}})
        EXPECT_EQ(testing_support::message_of<ValueError>([&] { platform_from_names(system, machine); }),
                  "Platform unknown")
            << system << " " << machine;
    EXPECT_EQ(get_platform(), OSPlatform::XNIX);
    EXPECT_EQ(get_dir(OSPlatform::XNIX), "linux");
    EXPECT_EQ(get_dir(OSPlatform::MACARM), "macarm");
    EXPECT_EQ(get_dir(OSPlatform::MAC), "mac");
    EXPECT_EQ(get_dir(OSPlatform::WINDOWS), "windows");
}

TEST(OSPlatform, WhichGivesTheLocationOrTheBareName) {
    const auto sh = which("sh");
    EXPECT_TRUE(sh.is_absolute()) << sh;
    EXPECT_TRUE(std::filesystem::exists(sh));
    // A program that is not found comes back as the name given, not as an empty path or an
    // exception.
    EXPECT_EQ(which("no-such-program-corvane"), std::filesystem::path("no-such-program-corvane"));
}

}  // namespace
}  // namespace corvane
