// Binding of lite-argument placeholders: every placeholder of the name is bound, in both argument
// forms; a missing one is an error unless the binding is optional.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/c_lite_tag.hpp"

namespace corvane {
namespace {

using J = nlohmann::ordered_json;

TEST(CLiteTag, BindsEveryPlaceholderOfTheName) {
    J args = J::array({"t.in[0].ptr", J{{"name", "n_groups"}}, J{{"name", "other"}}, J{{"name", "n_groups"}}});
    CLiteTag::set(args, "n_groups", "v.eval(2)");
    EXPECT_EQ(args.dump(), R"x(["t.in[0].ptr",{"name":"n_groups","value":"v.eval(2)"},{"name":"other"},)x"
                           R"x({"name":"n_groups","value":"v.eval(2)"}])x");
    J st{{"fields", J::array({J::array({"n", "const u32", J{{"name", "n"}}})})}};
    CLiteTag::set(st, "n", "v.eval(3)", true);
    EXPECT_EQ(st["fields"][0][2]["value"], "v.eval(3)");
}

TEST(CLiteTag, MissingPlaceholder) {
    J args = J::array({"t.in[0].ptr", J{{"name", "filt_height_dilated"}}});
    const J before = args;
    try {
        CLiteTag::set(args, "n_groups", "v.eval(1)");
        ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("no lite argument n_groups to bind"), std::string::npos) << e.what();
    }
    // Optional: an entry without the placeholder is left as it is.
    CLiteTag::set(args, "n_groups", "v.eval(1)", true);
    EXPECT_EQ(args, before);
    J scalar = 3;
    EXPECT_THROW(CLiteTag::set(scalar, "n", "v.eval(1)", true), TypeError);
}

}  // namespace
}  // namespace corvane
