// Report line writer, attribute lines and horizontal bars: exact layouts.
#include <gtest/gtest.h>

#include <sstream>

#include "core/exceptions.hpp"
#include "core/line_writer.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace {

// n must not be negative: the cast would turn it into a huge length, and the string constructor
// would throw.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The expected bar: its '|' characters, the blanks after them, then the percentage field. Built
// by appending in place: GCC 12 falsely reports an out-of-bounds copy inside <string> for the
// same text joined from temporaries with operator+ when the unit reads precompiled headers.
std::string bar(std::size_t bars, std::size_t blanks, std::string_view percent) {
    std::string s(bars, '|');
    s.append(blanks, ' ');
    s.append(percent);
    return s;
}

TEST(AttrToStr, SeparatorStartsInThe22ndCharacter) {
    struct Case {
        std::string name;
        Cell value;
        int indent;
        std::string expected;
    };
    // Indentation and name are filled up to 21 characters before " : ". "model name" has 10 and
    // gets 11 blanks, or 9 when indented by 2. A longer name is not cut. An empty name gets blanks
    // in place of the colon, so its value lines up with the one above.
    const std::vector<Case> cases = {
        {"model name", "net", 0, "model name" + sp(11) + " : net"},
        {"model name", "net", 2, "  model name" + sp(9) + " : net"},
        {"abcdefghijklmnopqrstu", 7, 0, "abcdefghijklmnopqrstu : 7"},        // 21 chars
        {"abcdefghijklmnopqrstuvw", 7, 0, "abcdefghijklmnopqrstuvw : 7"},    // longer: pushed right
        {"abcdefghijklmnopqrs", 1, 4, "    abcdefghijklmnopqrs : 1"},       // indent counts
        {"", "next", 0, sp(21) + "   next"},                               // continuation line
        {"\xc3\xa9t\xc3\xa9", 1.5, 0, "\xc3\xa9t\xc3\xa9" + sp(18) + " : 1.5"},  // characters, not bytes
    };
    for (const auto& c : cases) {
        const std::string line = _attr_to_str(c.name, c.value, c.indent);
        EXPECT_EQ(line, c.expected) << c.name;
        // Longer names push the separator to the right and an empty one has none, so the column is
        // checked for the remaining cases.
        if (char_count(c.name) + c.indent <= 21 && !c.name.empty()) {
            EXPECT_EQ(char_count(line.substr(0, line.find(" : "))), 21u);
        }
    }
}

TEST(HBarToStr, BarAndPercentage) {
    struct Case {
        double val, loc_max, glob_max;
        int m_size;
        std::string expected;
    };
    // The bar has 1 + int(val / loc_max * m_size) strokes, and the percentage is val / glob_max.
    // For 5, 10, 20, 20 that is 11 strokes and 25.0%; 0.999 of 20 is cut to 19, giving 20 strokes.
    // A maximum of 0 counts as ratio 0. For -5 the product is -10, so one stroke remains and 30
    // blanks follow.
    const std::vector<Case> cases = {
        {5, 10, 20, 20, bar(11, 10, "  25.0%")},
        {0, 0, 0, 20, bar(1, 20, "   0.0%")},
        {20, 10, 20, 20, bar(41, 0, " 100.0%")},
        {-5, 10, 100, 20, bar(1, 30, "  -5.0%")},
        {0.999, 1, 1, 20, bar(20, 1, "  99.9%")},
        {3, 0, 12, 15, bar(1, 15, "  25.0%")},
        {1, 1, 3, 15, bar(16, 0, "  33.3%")},
        {1000, 1, 1, 5, bar(5001, 0, "100000.0%")},  // the field is not cut
    };
    for (const auto& c : cases) EXPECT_EQ(h_bar_to_str(c.val, c.loc_max, c.glob_max, c.m_size), c.expected);
    // 21 characters of bar and blanks plus 7 of percentage, as in the first row.
    EXPECT_EQ(h_bar_to_str(5, 10, 20).size(), 28u);
}

struct Recorder {
    std::vector<std::string> calls;
    // Each call becomes one entry, copied because the view need not outlive the call. The function
    // keeps a pointer to this Recorder, which therefore has to outlive the writer.
    LoggerWriter::WriteFn fn() {
        return [this](std::string_view s) { calls.emplace_back(s); };
    }
};

TEST(LoggerWriterTest, BufferAndWriteFunctionLayouts) {
    {
        LoggerWriter w;
        EXPECT_EQ(w.str(), "");
        w.print("Title");
        w.psep("-", std::nullopt, 5);
        EXPECT_EQ(w.str(), "Title\n-----\n");
    }
    {
        LoggerWriter w({}, 120, false, 2);
        // The writer's own indent of 2 adds to the 3 given here, making five blanks. h1 puts a
        // line with a single indented blank before its heading.
        w.print("x", 3);
        w.append("x");
        w.h1("Results");
        w("y", std::nullopt, "|");
        EXPECT_EQ(w.str(), "     x\n  x\n   \n  Results\n  y|");
        EXPECT_EQ(w.ident(), 2);
    }
    {
        LoggerWriter w;
        std::string rule(120, '-');  // extended in place, as bar() is built
        rule += '\n';
        w.psep();
        EXPECT_EQ(w.str(), rule);
        // A separator must be exactly one character. The refusal comes before anything is written,
        // as the unchanged buffer shows.
        EXPECT_THROW(w.psep("=-"), ValueError);
        EXPECT_THROW(w.psep(""), ValueError);
        EXPECT_EQ(w.str(), rule);
        w.psep("\xe2\x94\x80", 1, 3);  // one character of several bytes
        rule += " \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n";
        EXPECT_EQ(w.str(), rule);
    }
    {
        Recorder r;
        LoggerWriter w(r.fn());
        // The leading line break goes out in a call of its own, so the indent lands before "rest".
        // A break inside the text, as in "a\nb", does not split the call.
        w.print("\nrest", 1);
        w.print("");
        w.print("a\nb");
        EXPECT_EQ(r.calls, (std::vector<std::string>{"\n", " rest", "", "a\nb"}));
        EXPECT_EQ(w.str(), "\n rest\n\na\nb\n");
    }
    {
        Recorder r;
        // With true as third argument each call also carries its line break. The leading break
        // thus reaches the function as two, while the buffer keeps one.
        LoggerWriter w(r.fn(), 120, true);
        w.print("\nx");
        w.prattr("name", 3);
        EXPECT_EQ(r.calls, (std::vector<std::string>{"\n\n", "x\n", "name" + sp(17) + " : 3\n"}));
        EXPECT_EQ(w.str(), "\nx\nname" + sp(17) + " : 3\n");
    }
}

TEST(LoggerWriterTest, RowsOfFixedWidthColumns) {
    struct Case {
        std::vector<Cell> fields;
        std::vector<int> sizes;
        std::string expected;  // empty optional: nothing written
    };
    // A field is cut or padded to its size less one, and one blank joins the fields: "abcdef" in 4
    // gives "abc". Surplus sizes are ignored, whereas too few sizes write nothing.
    const std::vector<Case> cases = {
        {{"a", "b"}, {4, 4}, "a   b  \n"},
        {{"abcdef", "b"}, {4, 4}, "abc b  \n"},
        {{"a", 12345}, {3, 4, 9}, "a  123\n"},
        {{}, {3}, "\n"},
        {{"a", "b"}, {4}, ""},
        {{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "b"}, {3, 2}, "\xc3\xa9\xc3\xa9 b\n"},
    };
    for (const auto& c : cases) {
        LoggerWriter w;
        w.prow(c.fields, c.sizes);
        EXPECT_EQ(w.str(), c.expected);
    }
    LoggerWriter w({}, 120, false, 2);
    w.prow({"a"}, {3}, 1);
    EXPECT_EQ(w.str(), "   a \n");
}

TEST(LoggerWriterTest, ThroughALoggerTheLinesAreLoggedAndBuffered) {
    std::ostringstream out;
    line_writer().set_output(&out);
    LoggerFormatter::reset();
    Logger& log = get_logger("test.writer");
    LoggerWriter w(LoggerWriter::logger_info(log));
    w.print("Generated C-graph summary");
    w.psep("-", std::nullopt, 10);
    w.prattr("model name", "net");
    // The stream is local to this test, so the shared line writer must let go of it before the
    // test ends.
    line_writer().set_output(nullptr);
    // On the console a dash line is an indentation marker like any other message.
    EXPECT_EQ(out.str(), "Generated C-graph summary\n   -------\nmodel name            : net\n");
    // The buffer keeps all ten dashes, because the console formatting is applied on the way to the
    // logger only.
    EXPECT_EQ(w.str(), "Generated C-graph summary\n----------\nmodel name            : net\n");
}

TEST(LoggerWriterTest, ReportFileGetsEveryLineWithALineBreak) {
    std::ostringstream file;
    LoggerWriter w(LoggerWriter::stream_write(file), 120, true);
    w.print("Corvane Core report");
    w.prattr("Created date", "today");
    w.h1("Results");
    EXPECT_EQ(file.str(), "Corvane Core report\nCreated date" + sp(9) + " : today\n \nResults\n");
    EXPECT_EQ(w.str(), file.str());
}

TEST(LoggerWriterTest, FailingWriteFunctionLeavesTheBufferWithoutTheLine) {

    // The function is called before the buffer grows, so an exception from it reaches the caller
    // and the line is not recorded.
    LoggerWriter w([](std::string_view) { throw OSError("disk full"); });
    EXPECT_THROW(w.prattr("a", 1), OSError);
    EXPECT_EQ(w.str(), "");
}

TEST(CellText, TextForms) {
    EXPECT_EQ(Cell(0.5).text, "0.5");
    EXPECT_EQ(Cell(1.0).text, "1.0");
    EXPECT_EQ(Cell(1e-05).text, "1e-05");
    EXPECT_EQ(Cell(-3).text, "-3");
    // The largest 64-bit value; going through a signed type would print -1.
    EXPECT_EQ(Cell(std::uint64_t{18446744073709551615u}).text, "18446744073709551615");
    EXPECT_EQ(Cell(true).text, "True");
}

}  // namespace
}  // namespace corvane
