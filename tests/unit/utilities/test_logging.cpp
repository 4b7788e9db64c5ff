// Named loggers, the shared indentation, the console line writer and the progress bar.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <regex>
#include <sstream>

#include "core/exceptions.hpp"
#include "core/line_writer.hpp"
#include "core/logging.hpp"
#include "core/progress_bar.hpp"

namespace corvane {
namespace {

// The line writer and the indentation level belong to the whole process, not to one logger, so
// what one test leaves behind would show in the next. The fixture therefore puts both back before
// and after each test.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoggerFormatter::reset();
        line_writer().set_output(&out_);
    }
    void TearDown() override {
        // The writer holds a plain pointer to `out_`, which dies with the fixture, so it must be
        // detached here.
        line_writer().set_output(nullptr);
        LoggerFormatter::reset();
    }
    std::ostringstream out_;
};

// The messages of one case go through the same logger in order and the level carries over from one
// to the next. Levels count columns, and one marker moves the level by 3.
struct IndentCase {
    const char* name;
    int start_level;
    std::vector<std::string> messages;
    std::string expected;
    int end_level;
};

// Closing markers may take the level below 0, and the debt has to be paid back. In the negative
// case "<--a" gives -3, "<--b" -6 and "-->c" -3, so "d" still prints unindented and the end level
// is -3.
TEST_F(LoggingTest, IndentationMarkers) {
    const std::vector<IndentCase> cases = {
        {"open, plain, close", 0, {"-->Start", "work", "<--Done"}, "Start\n   work\nDone\n", 0},
        {"bare markers print nothing", 0, {"-->", "x", "<--", "y"}, "   x\ny\n", 0},
        {"bare --- prints an empty line", 0, {"---"}, "\n", 0},
        {"--- is one step deeper", 3, {"---item"}, "      item\n", 3},
        {"long dash line is a --- message", 0, {"------"}, "   ---\n", 0},
        {"empty message prints nothing", 3, {""}, "", 3},
        {"negative level prints unindented", 0, {"<--a", "<--b", "-->c", "d"}, "a\nb\nc\nd\n", -3},
        {"from -3 an opening returns to 0", -3, {"-->x", "y"}, "x\ny\n", 0},
        {"two lines at level 3", 3, {"l1\nl2"}, "   l1\n   l2\n", 3},
        {"opening with two lines", 0, {"-->l1\nl2"}, "l1\n   l2\n", 3},
        {"--- continuation at the current level", 3, {"---a\nb"}, "      a\n   b\n", 3},
        {"double marker keeps one", 0, {"-->-->x", "y"}, "-->x\n   y\n", 3},
        {"marker after a blank is no marker", 3, {" -->x"}, "    -->x\n", 3},
        {"trailing blanks and breaks are dropped", 0, {"x  \n\n"}, "x\n", 0},
        {"closing with two lines", 3, {"<--a\nb"}, "a\nb\n", 0},
        {"nested levels balance", 0, {"-->a", "-->b", "c", "---d", "<--e", "<--f"}, "a\n   b\n      c\n         d\n   e\nf\n", 0},
    };
    Logger& log = get_logger("test.indent", true);
    for (const auto& c : cases) {
        out_.str("");
        // Set directly for each case, since some cases end at a level other than 0, which would
        // otherwise shift the next one.
        LoggerFormatter::indentation_level = c.start_level;
        for (const auto& m : c.messages) log.info(m);
        EXPECT_EQ(out_.str(), c.expected) << c.name;
        EXPECT_EQ(LoggerFormatter::indentation_level, c.end_level) << c.name;
    }
}

// The debug flag outranks verbosity: true with 0 prints all five records. Without it, 1 and 2 both
// start at info and 0 starts at warning. The same name is used throughout, so each call must also
// replace the threshold set by the one before.
TEST_F(LoggingTest, ThresholdFromDebugAndVerbosity) {
    struct Case {
        bool debug;
        int verbosity;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {true, 0, "d\ni\nw\ne\nc\n"},
        {false, 1, "i\nw\ne\nc\n"},
        {false, 2, "i\nw\ne\nc\n"},
        {false, 0, "w\ne\nc\n"},
    };
    for (const auto& c : cases) {
        out_.str("");
        Logger& log = get_logger("test.level", c.debug, c.verbosity);
        log.debug("d");
        log.info("i");
        log.warning("w");
        log.error("e");
        log.critical("c");
        EXPECT_EQ(out_.str(), c.expected) << c.debug << "/" << c.verbosity;
        EXPECT_EQ(log.is_enabled_for(LogLevel::DEBUG), c.debug);
    }
}

TEST_F(LoggingTest, SuppressedRecordLeavesIndentation) {
    Logger& log = get_logger("test.suppressed", false, 1);
    // The marker is acted on when a record is formatted. A record below the threshold gets no
    // further, so it must not open a level that no visible line explains.
    log.debug("-->hidden");
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(LoggingTest, RepeatedSetUpPrintsOnceAndSharesIndentation) {
    Logger& a = get_logger("test.twice", false, 1);
    Logger& b = get_logger("test.twice", true, 0);
    EXPECT_EQ(&a, &b);
    // A second handler on the same logger would print "once" twice.
    EXPECT_EQ(a.handlers().size(), 1u);
    EXPECT_FALSE(a.propagate);
    a.debug("once");  // the second call's threshold holds
    EXPECT_EQ(out_.str(), "once\n");

    // A child of a configured logger prints only through its own handler.
    Logger& parent = get_logger("test.tree", false, 1);
    Logger& child = get_logger("test.tree.child", false, 1);
    out_.str("");
    parent.info("-->open");
    child.info("inside");
    // The closing marker comes from the parent while the line before came from the child. Both
    // work on one shared level, which is why "inside" is indented by 3.
    parent.info("<--close");
    EXPECT_EQ(out_.str(), "open\n   inside\nclose\n");
}

TEST_F(LoggingTest, DummyLoggerIsSilentAndUnconfigured) {
    Logger& d1 = get_logger();
    Logger& d2 = get_logger();
    EXPECT_EQ(&d1, &d2);
    EXPECT_EQ(d1.name(), "_DummyLogger_");
    EXPECT_TRUE(d1.handlers().empty());
    // An error passes the thresholds seen above, so the silence comes from the empty handler list.
    // Without a handler nothing is formatted and the marker leaves the level at 0.
    d1.error("-->nothing");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(LoggerFormatter::indentation_level, 0);
}

TEST_F(LoggingTest, ExceptionTextIsIndentedUnderTheMessage) {
    Logger& log = get_logger("test.exc", true);
    LoggerFormatter::indentation_level = 3;
    log.log(LogLevel::ERROR, "failed", "Traceback:\n  frame");
    // The level is added to every line of the exception text and the text's own blanks stay, so "
    // frame" ends up 3 + 2 = 5 columns in.
    EXPECT_EQ(out_.str(), "   failed\n   Traceback:\n     frame\n");
}

TEST_F(LoggingTest, DeveloperFormatCarriesTimeLevelAndSourcePosition) {
    EXPECT_EQ(&DEFAULT_LOG_FORMAT, &LOG_FORMAT.simple);
    EXPECT_EQ(LOG_FORMAT.simple.format, "%(message)s");
    EXPECT_EQ(LOG_FORMAT.c.datefmt, "%H:%M:%S");

    Logger& log = get_registered_logger("test.devformat");
    // Registered loggers outlive a test, so a repeated run in one process would find the handler
    // of the previous run here.
    log.handlers().clear();
    std::ostringstream s;
    auto handler = std::make_shared<StreamHandler>(&s);
    handler->setFormatter(std::make_shared<Formatter>(LOG_FORMAT.c));
    log.addHandler(handler);
    log.propagate = false;
    log.setLevel(LogLevel::DEBUG);
    // This holds only while the logging call stays on the very next line; anything put between the
    // two makes the position check fail.
    const int line = __LINE__ + 1;
    log.debug("hello %s");
    const std::regex pattern(R"(\[\d\d:\d\d:\d\d DEBUG test_logging\.cpp:(\d+)\] hello %s\n)");
    std::smatch m;
    const std::string text = s.str();
    ASSERT_TRUE(std::regex_match(text, m, pattern)) << text;
    EXPECT_EQ(std::stoi(m[1]), line);
}

// A stream that refuses every write.
struct RefusingBuf : std::streambuf {
    // Single characters and whole strings reach a stream buffer by different calls, so both have
    // to refuse. The stream then sets its badbit.
    int overflow(int) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(LoggingTest, FailedWriteIsReportedAndTheProgramGoesOn) {
    RefusingBuf buf;
    std::ostream refusing(&buf);
    // With this mask a failed write throws instead of just setting a flag, which is the harder
    // case for the logger.
    refusing.exceptions(std::ios::badbit);
    line_writer().set_output(&refusing);
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    Logger& log = get_logger("test.failing");
    EXPECT_NO_THROW(log.info("-->lost"));
    // `std::cerr` must get its own buffer back before `err` goes out of scope.
    std::cerr.rdbuf(old);
    line_writer().set_output(&out_);
    EXPECT_NE(err.str().find("--- Logging error ---"), std::string::npos);
    EXPECT_NE(err.str().find("Message: lost"), std::string::npos);
    EXPECT_EQ(LoggerFormatter::indentation_level, 3);  // the formatter's change stays
    // An interrupt is not swallowed.
    struct InterruptBuf : std::streambuf {
        int overflow(int) override { throw KeyboardInterrupt("interrupted"); }
        std::streamsize xsputn(const char*, std::streamsize) override { throw KeyboardInterrupt("interrupted"); }
    } ibuf;
    std::ostream interrupting(&ibuf);
    // A stream normally swallows what its buffer throws and sets badbit; with badbit in the mask
    // it rethrows the original exception, so the interrupt can reach the caller.
    interrupting.exceptions(std::ios::badbit);
    line_writer().set_output(&interrupting);
    EXPECT_THROW(log.info("x"), KeyboardInterrupt);
    line_writer().set_output(&out_);
}

TEST_F(LoggingTest, CharCountCountsCodePoints) {

    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    // Five bytes, three code points.
    EXPECT_EQ(char_count("\xc3\xa9t\xc3\xa9"), 3u);         // été
    EXPECT_EQ(char_count("\xe2\x96\x91\xe2\x96\x88"), 2u);  // ░█
}

// A fake terminal: records what the bar draws.
struct FakeTerminal {
    std::string text;
    // The returned function keeps a pointer to this object, so the terminal must be declared
    // before the bar that draws on it.
    ProgressBar::Sink sink() {
        return [this](std::string_view s) { text.append(s); };
    }
};

TEST_F(LoggingTest, ProgressBarRendering) {
    ProgressBarOptions o;
    o.desc = "PASS";
    ProgressBar bar(10, o, ProgressBar::Sink{}, false);
    EXPECT_FALSE(bar.enabled());
    bar.update(4);
    // A bar that is off can still be rendered. The fixed parts take 31 of the 41 columns, leaving
    // 10 cells, 4 of them filled. Four steps in 2 s leave six steps, 2.0 * 6 / 4 = 3 s.
    EXPECT_EQ(bar.render(41, 2.0), "PASS:  40%|####      | 4/10 [00:02<00:03]");

    ProgressBarOptions t;
    t.desc = "Passes execution";
    t.bar_chars = "\xe2\x96\x91\xe2\x96\x88";
    ProgressBar tb(4, t, ProgressBar::Sink{}, false);
    tb.update(2);
    const std::string line = tb.render(42, 0.0);
    // No time has passed, so there is no rate and the remaining time is "?".
    EXPECT_EQ(line, "Passes execution:  50%|\xe2\x96\x88\xe2\x96\x88\xe2\x96\x91\xe2\x96\x91| 2/4 [00:00<?]");
    EXPECT_EQ(char_count(line), 42u);  // exactly the width asked for
}

TEST_F(LoggingTest, LogLinesTakeTheBarOffAndDrawItAgain) {
    FakeTerminal term;
    ProgressBarOptions o;
    o.desc = "PASS";
    o.width = 40;
    {
        ProgressBar bar(2, o, term.sink(), true);
        ASSERT_TRUE(bar.enabled());
        ASSERT_EQ(line_writer().bars().size(), 1u);
        term.text.clear();
        get_logger("test.bar").info("a log line");
        // The bar is cleared before the line and drawn again after it.
        EXPECT_EQ(term.text.substr(0, 4), "\r\x1b[K");
        EXPECT_NE(term.text.find("PASS:   0%"), std::string::npos);
        EXPECT_EQ(out_.str(), "a log line\n");
        bar.update();
        // Emptied just before the scope ends, so that what is found afterwards was written by the
        // bar's destructor.
        term.text.clear();
    }
    // Closed without `leave`: taken off the screen and no longer redrawn.
    EXPECT_EQ(term.text, "\r\x1b[K");
    EXPECT_TRUE(line_writer().bars().empty());
    term.text.clear();
    get_logger("test.bar").info("after");
    EXPECT_EQ(term.text, "");
}

TEST_F(LoggingTest, ProgressBarIsOffWhenDisabledOrNotATerminal) {
    FakeTerminal term;
    ProgressBarOptions off;
    off.disable = true;
    ProgressBar a(3, off, term.sink(), true);
    ProgressBar b(3, {}, term.sink(), false);
    ProgressBar::set_globally_enabled(false);
    ProgressBar c(3, {}, term.sink(), true);
    // Put back for later tests. The bar `c` was made while the switch was off and has to stay off
    // even now.
    ProgressBar::set_globally_enabled(true);
    a.update();
    b.update();
    c.update();
    EXPECT_FALSE(a.enabled() || b.enabled() || c.enabled());
    EXPECT_EQ(term.text, "");
    // A descriptor that is not a terminal (a pipe) never gets a bar.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ProgressBar p(3, {}, fds[1]);
        EXPECT_FALSE(p.enabled());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace corvane
