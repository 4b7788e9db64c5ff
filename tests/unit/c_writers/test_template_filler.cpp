// The template filler: values, loops, conditions, filters, line handling of block tags, and errors
// that name the template and the line.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "passes/backend/c_writers/template_filler.hpp"

using corvane::ValueError;
using corvane::c_writers::byte_table_value;
using corvane::c_writers::render_template_text;
using corvane::c_writers::render_template_text_to;
using json = nlohmann::ordered_json;

namespace {

TEST(TemplateFiller, RendersValuesLoopsAndConditions) {
    const json vars = {{"config",
                        {{"net_name", "mnist"},
                         {"n", 3},
                         {"flag", true},
                         {"empty", json::array()},
                         {"items", {{{"name", "a"}, {"size", 1}}, {{"name", "b"}, {"size", 20}}}},
                         {"words", {"x", "y", "z"}}}}};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"{{ config.net_name }}_data.c", "mnist_data.c"},
        {"{{config.n}} {{ config.flag }}", "3 true"},
        {"{{ config.items.1.name }}{{ config.items[0].size }}{{ config[\"net_name\"] }}", "b1mnist"},
        {"{{ config.words | join(\", \") }}", "x, y, z"},
        {"{{ config.words | length }} {{ config.net_name | upper }}", "3 MNIST"},
        {"{{ config.absent | default(\"none\") }}", "none"},
        {"{% for i in config.items %}{{ i.name }}={{ i.size }}{% if not loop.last %},{% endif %}{% endfor %}",
         "a=1,b=20"},
        {"{% for i in config.items %}{{ loop.index0 }}{{ loop.index }}{% endfor %}", "0112"},
        {"{% if config.empty %}yes{% elif config.n == 3 %}three{% else %}no{% endif %}", "three"},
        {"{% if config.net_name != \"mnist\" %}a{% else %}b{% endif %}", "b"},
        {"{# a comment #}x", "x"},
        // A block tag alone on its line takes its line with it.
        {"begin\n  {% for w in config.words %}\n  v{{ w }};\n  {% endfor %}\nend\n", "begin\n  vx;\n  vy;\n  vz;\nend\n"},
        {"{% if config.flag %}\nA\n{% endif %}\nB", "A\nB"},
        // Inside a line, the line stays whole.
        {"{% for w in config.words %}{{ w }}{% if not loop.last %},\n{% endif %}{% endfor %}\n", "x,\ny,\nz\n"},
        {"{{ config.n }}{", "3{"},
        {"{% for i in config.items %}{% for w in config.words %}{{ loop.parent.index0 }}{{ w }}{% endfor %}{% endfor %}",
         "0x0y0z1x1y1z"},
        // A loop name hides an outer one for the body only; an inner loop's hides the outer item.
        {"{% for config in config.words %}{{ config }}{% endfor %}{{ config.n }}", "xyz3"},
        {"{% for i in config.items %}{% for i in config.words %}{{ i }}{% endfor %}{{ i.name }}{% endfor %}", "xyzaxyzb"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_template_text(c.text, vars), c.expected) << c.text;
}

TEST(TemplateFiller, ErrorsNameTheTemplateLineAndCause) {
    const json vars = {{"config", {{"list", {1, 2}}, {"map", {{"k", 1}}}}}};
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"line one\n{{ config.missing }}", "t.j2.c:2: 'config' has no member 'missing'"},
        {"{{ nothing }}", "t.j2.c:1: unknown variable 'nothing'"},
        {"{{ config.list.5 }}", "t.j2.c:1: 'config.list' has no item 5"},
        {"{{ config.map }}", "t.j2.c:1: a list or map cannot be written as text"},
        {"\n\n{% for x in config.list %}", "t.j2.c:3: 'for' without 'endfor'"},
        {"{% if config.list %}x", "t.j2.c:1: 'if' without 'endif'"},
        {"{% endif %}", "t.j2.c:1: unexpected '{% endif %}'"},
        {"{% for x config.list %}{% endfor %}", "t.j2.c:1: expected 'for <name> in <path>'"},
        {"{{ config.list | sort }}", "t.j2.c:1: unknown filter 'sort'"},
        {"{{ config.list ", "t.j2.c:1: unterminated '{{' tag"},
        {"{% for x in config.map.k %}{% endfor %}", "t.j2.c:1: 'config.map.k' is not a list"},
    };
    for (const auto& c : cases) {
        try {
            render_template_text(c.text, vars, "t.j2.c");
            ADD_FAILURE() << "rendered " << c.text;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << " / " << c.message;
        }
    }
}

// Rendered into a stream, texts of megabytes are written from where they lie, between what was
// rendered before and after them: the bytes must be those of the rendered text.
TEST(TemplateFiller, RenderedIntoAStreamTheBytesAreTheSame) {
    const std::string big_a(std::size_t{1} << 20, 'a'), big_b((std::size_t{1} << 20) + 7, 'b');
    const json vars = {{"t", {{"name", "w"}, {"lines", {big_a, "short", big_b}}, {"big", big_b}}}};
    const std::string text =
        "head {{ t.name }}\n{% for line in t.lines %}<{{ line }}>{% if not loop.last %},{% endif %}\n{% endfor %}"
        "{{ t.big }}{{ t.big | length }} tail";
    const std::string expected = "head w\n<" + big_a + ">,\n<short>,\n<" + big_b + ">\n" + big_b +
                                 std::to_string(big_b.size()) + " tail";
    ASSERT_EQ(render_template_text(text, vars, "t.j2"), expected);
    std::ostringstream out;
    render_template_text_to(text, vars, out, "t.j2");
    EXPECT_TRUE(out.str() == expected) << "stream rendering differs (" << out.str().size() << " bytes, "
                                       << expected.size() << " expected)";
    std::ostringstream bad;
    EXPECT_THROW(
        try { render_template_text_to("{{ t.big }}{{ t.absent }}", vars, bad, "bad.j2"); } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("bad.j2:1"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
            throw;
        },
        ValueError);
}

// A byte table is formatted while it is written, in pieces: the text must be the one a byte-by-byte
// formatting gives, in both forms, for partial rows and across the pieces' bounds, into a text and
// into a stream alike.
TEST(TemplateFiller, ByteTablesAreWrittenAsTheirCText) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{70001}}) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i * 37 + (i >> 8));
        for (const bool as_string : {false, true}) {
            SCOPED_TRACE(fmt::format("{} bytes, {}", n, as_string ? "string" : "list"));
            std::string table;
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 16 == 0) table += as_string ? (i ? "\"\n    \"" : "    \"") : (i ? "\n    " : "    ");
                table += as_string ? fmt::format("\\x{:02x}", bytes[i]) : fmt::format("0x{:02x},", bytes[i]);
            }
            if (as_string) table += "\"";
            const json vars = {{"w", {{"name", "t"}, {"lines", {byte_table_value(bytes.data(), n, as_string)}}}}};
            const std::string text = "const ai_u8 {{ w.name }}[] = {\n{% for line in w.lines %}\n{{ line }}\n{% endfor %}\n};\n";
            const std::string expected = "const ai_u8 t[] = {\n" + table + "\n};\n";
            EXPECT_TRUE(render_template_text(text, vars, "t.j2") == expected) << render_template_text(text, vars, "t.j2").substr(0, 300);
            std::ostringstream out;
            render_template_text_to(text, vars, out, "t.j2");
            EXPECT_TRUE(out.str() == expected) << out.str().substr(0, 300);
        }
    }
}

}  // namespace
