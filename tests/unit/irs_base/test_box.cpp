// Values held on the heap behind a light header: a copy is a deep copy, a move leaves a value
// behind, and the run's context and device copy their JSON records the same way.
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/box.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"

namespace corvane {
namespace {

TEST(Box, CopiesAreDeepAndMovesLeaveAValue) {
    Box<std::string> a(std::string("weights"));
    Box<std::string> b = a;
    *b += "_c";
    EXPECT_EQ(*a, "weights");
    EXPECT_EQ(*b, "weights_c");
    EXPECT_NE(&*a, &*b);

    a = b;
    EXPECT_EQ(*a, "weights_c");
    *a = "x";
    EXPECT_EQ(*b, "weights_c");

    Box<std::string> c = std::move(b);
    EXPECT_EQ(*c, "weights_c");
    ASSERT_NE(b.operator->(), nullptr);  // the source still holds a value
    b = c;
    EXPECT_EQ(*b, "weights_c");

    Box<nlohmann::ordered_json> d;
    EXPECT_TRUE(d->is_null());
}

TEST(Box, ContextCopiesOwnTheirOptions) {
    Context original;
    original.set_option("general.name", "net_a");
    Context copy = original;
    copy.set_option("general.name", "net_b");
    copy.set_option("test.only_in_copy", 1);
    EXPECT_EQ(original.get_option("general.name"), "net_a");
    EXPECT_FALSE(original.has_option("test.only_in_copy"));
    EXPECT_TRUE(original.options().is_object());

    Context assigned;
    assigned = copy;
    EXPECT_EQ(assigned.get_option("general.name"), "net_b");
    Context moved = std::move(assigned);
    EXPECT_EQ(moved.get_option("test.only_in_copy"), 1);
    EXPECT_EQ(moved.options().size(), copy.options().size());
}

TEST(Box, DeviceCopiesKeepTheirRecord) {
    const InstallationInfo info(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    const AIDeviceInfo device("pelmoh7", info);
    ASSERT_TRUE(device.get_device().is_object());
    AIDeviceInfo copy = device;
    EXPECT_EQ(copy.get_device(), device.get_device());
    EXPECT_NE(&copy.get_device(), &device.get_device());
    EXPECT_EQ(copy.get_target_core(), device.get_target_core());
    const AIDeviceInfo generic("", info);
    EXPECT_TRUE(generic.get_device().is_object());
    EXPECT_TRUE(generic.get_device().empty());
}

}  // namespace
}  // namespace corvane
