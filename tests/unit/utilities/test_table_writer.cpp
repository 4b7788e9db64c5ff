// Plain-text tables: golden layouts, widths, alignment and the repeated rendering.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/table_writer.hpp"

namespace corvane {
namespace {

TEST(TableWriterTest, ExampleTableWithRightAlignedSecondColumn) {
    TableWriter t;
    t.set_header({"name", "size"});
    t.add_row({"a", 10});
    t.add_row({"bbb", 5});
    // A column is as wide as its longest text plus two, here 4 + 2 = 6 for both. The joint follows
    // the last cell too, which is why the lines end in a blank.
    const std::string expected =
        "\n"
        "name     size \n"
        "------ ------ \n"
        "a          10 \n"
        "bbb         5 \n";
    EXPECT_EQ(t.getvalue(".>"), expected);
    t.close();
}

TEST(TableWriterTest, FullTableWithTitleSeparatorsAndNotes) {
    // The joint "-" shows only in ruled lines; text rows put a blank in its place. The widths 8, 7
    // and 8 plus three joints give the 26 dashes under the title.
    TableWriter t(2, "-");
    t.set_title("Memory regions");
    t.set_header({"region", "used", "size"});
    t.add_row({"FLASH", "1,024", "65,536"});
    t.add_separator("=");
    // A row shorter than the header is accepted, and its line stops after its own last cell
    // instead of being filled up to the third column.
    t.add_row({"RAM", "512"});
    t.add_note("(1) note one");
    t.set_fmt(".>>");
    const std::string expected =
        "  \n"
        "  Memory regions\n"
        "  --------------------------\n"
        "  region      used     size \n"
        "  --------------------------\n"
        "  FLASH      1,024   65,536 \n"
        "  ========-=======-========-\n"
        "  RAM          512 \n"
        "  --------------------------\n"
        "  (1) note one\n";
    EXPECT_EQ(t.getvalue(), expected);
}

TEST(TableWriterTest, EdgeLayouts) {
    struct Case {
        const char* name;
        std::function<void(TableWriter&)> fill;
        std::string fmt;
        bool endline;
        int indent;
        std::string csep;
        std::string expected;
    };
    // Columns past the end of fmt fall back to left alignment. A fill is repeated once per
    // character of the width, so "=-" in a column of 3 gives six characters and the rule outgrows
    // its column. Replacing "long name" by "n" keeps the width 9 + 2 = 11.
    const std::vector<Case> cases = {
        {"empty", [](TableWriter&) {}, "", false, 0, " ", "\n"},
        {"empty with endline", [](TableWriter&) {}, "", true, 0, " ", "\n\n"},
        {"title only", [](TableWriter& t) { t.set_title("T"); }, "", false, 0, " ", "\nT\n\n"},
        {"short row", [](TableWriter& t) { t.set_header({"a", "b", "c"}); t.add_row({"x", "y"}); }, "", false, 0, " ",
         "\na   b   c   \n--- --- --- \nx   y   \n"},
        {"one-text row is a row", [](TableWriter& t) { t.add_row("-"); t.add_separator("*"); }, "", false, 0, " ",
         "\n-   \n*** \n"},
        {"long fmt ignored, short fmt left", [](TableWriter& t) { t.add_row({"a", "b"}); t.add_row({"ccc", "ddd"}); },
         ">", false, 0, " ", "\n    a b     \n  ccc ddd   \n"},
        {"long fmt extra codes ignored", [](TableWriter& t) { t.add_row({"a"}); }, ">>>>", false, 0, " ", "\n  a \n"},
        {"empty joint", [](TableWriter& t) { t.set_header({"ab", "c"}); t.add_row({"x", "y"}); }, "", true, 0, "",
         "\nab  c  \n-------\nx   y  \n-------\n"},
        {"indent 4", [](TableWriter& t) { t.add_row({"a"}); }, "", false, 4, " ", "    \n    a   \n"},
        {"negative indent is 0", [](TableWriter& t) { t.add_row({"a"}); }, "", false, -2, " ", "\na   \n"},
        {"header never narrows", [](TableWriter& t) { t.set_header({"long name"}); t.set_header({"n"}); }, "", false, 0,
         " ", "\nn           \n----------- \n"},
        {"multi-char fill repeats whole", [](TableWriter& t) { t.add_row({"a"}); t.add_separator("=-"); }, "", false, 0,
         " ", "\na   \n=-=-=- \n"},
        {"characters not bytes", [](TableWriter& t) { t.add_row({"\xc3\xa9t\xc3\xa9"}); t.add_row({"x"}); }, ">", false, 0,
         " ", "\n  \xc3\xa9t\xc3\xa9 \n    x \n"},
    };
    // A writer keeps its widths and its earlier renderings, so each case needs a new one.
    for (const auto& c : cases) {
        TableWriter t(c.indent, c.csep);
        c.fill(t);
        EXPECT_EQ(t.getvalue(c.fmt, c.endline), c.expected) << c.name;
    }
}

TEST(TableWriterTest, OversizedRowIsRejectedAndNothingChanges) {
    TableWriter t;
    t.set_header({"a", "b", "c"});
    // The inner catch checks the message and rethrows so that the macro can check the type;
    // without the rethrow the macro would see no exception.
    EXPECT_THROW(
        {
            try {
                t.add_row({"1", "2", "3", "4444444"});
            } catch (const ValueError& e) {
                EXPECT_EQ(e.message(), "Size of the provided row is invalid");
                throw;
            }
        },
        ValueError);
    // The refused fourth cell is the longest text, and the widths are still 1 + 2 = 3, so a
    // refused row leaves no trace in them.
    EXPECT_EQ(t.sizes(), (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(t.getvalue(), "\na   b   c   \n--- --- --- \n");

    // Without a header the first non-empty row fixes the column count.
    TableWriter u;
    u.add_row(std::vector<Cell>{});
    u.add_row({"x"});
    // The one-cell row has fixed the count at one, so a header of two is refused like an oversized
    // row.
    EXPECT_THROW(u.set_header({"h1", "h2"}), ValueError);
    EXPECT_EQ(u.getvalue(), "\n\nx   \n");  // the empty row prints as an empty line
}

TEST(TableWriterTest, EveryRenderingIsAppended) {
    TableWriter t;
    // The empty second argument replaces the line break that write() adds by default, so both
    // calls land on one line.
    t.write("before", "");
    t.write("!");
    t.add_row({"a"});
    t.set_fmt(">");
    const std::string once = "\n  a \n";
    EXPECT_EQ(t.getvalue(), "before!\n" + once);
    EXPECT_EQ(t.getvalue(), "before!\n" + once + once);
    // str() is no plain read: like getvalue() it renders the table again, which makes this the
    // third copy.
    EXPECT_EQ(t.str(), "before!\n" + once + once + once);
    // A non-empty fmt applies to that call only.
    EXPECT_EQ(t.getvalue("."), "before!\n" + once + once + once + "\na   \n");
}

TEST(TableWriterTest, LineBreakInACellIsWrittenAsIs) {
    TableWriter t;
    t.add_row({"a\nb", "c"});
    // The width counts the line break as a character: 3 + 2 = 5. The padding after "b" follows
    // from the whole text, not from its last line.
    EXPECT_EQ(t.sizes(), (std::vector<int>{5, 3}));
    EXPECT_EQ(t.getvalue(), "\na\nb   c   \n");
}

}  // namespace
}  // namespace corvane
