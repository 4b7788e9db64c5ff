// Expected texts were produced once by Python 3.11 (and numpy 1.24 for float32) and written down.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"

namespace unity_test_py_format {

using namespace corvane;
using namespace corvane::py;

namespace {
// NaN is unequal to itself, so the tests that use it compare the text it is turned into and not
// the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The digits are the fewest that read back as the same double, which is why 0.1 stays short and
// 0.1 + 0.2 needs seventeen digits.
TEST(PyFormat, FloatReprIsShortestRoundTripInPythonsLayout) {
    struct Case {
        double v;
        const char* want;
    };
    // The layout changes to an exponent from 1e16 upwards and below 1e-4. 9999999999999998.0 is
    // the last double under 1e16 and is still written out, and 0.0001 is too, while 1e-05 is not.
    // The exponent has a sign when positive and at least two digits.
    const Case cases[] = {
        {0.5, "0.5"},
        {1e-05, "1e-05"},
        {-1.0, "-1.0"},
        {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e22, "1e+22"},
        {1.5e-7, "1.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::sqrt(2.0), "1.4142135623730951"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123.456, "123.456"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_repr(c.v), c.want);
        // For a float, Python's str and repr give the same text, so one expected value serves
        // both.
        EXPECT_EQ(str(c.v), c.want);
    }
}

TEST(PyFormat, Float32ReprAsNumpyPrintsIt) {
    struct Case {
        float v;
        const char* want;
    };
    // The shortest text is sought among 32-bit floats. Widened to a double first, 0.1f would print
    // as 0.10000000149011612, as the tolist check further down shows.
    const Case cases[] = {{0.1f, "0.1"},           {1e-5f, "1e-05"},     {16777216.0f, "16777216.0"},
                          {3.4028235e38f, "3.4028235e+38"}, {1e16f, "1e+16"}, {1.1f, "1.1"},
                          {0.2f, "0.2"},
                          // float32(1e-4) lies just below 1e-4: numpy switches by value
                          {1e-4f, "1e-04"}};
    for (const auto& c : cases) EXPECT_EQ(float32_repr(c.v), c.want);
}

TEST(PyFormat, FormatSpecsMatchPython) {
    struct Case {
        // The value keeps its Python kind, because the same spec acts differently on each: "5"
        // puts a text on the left and a number on the right, and true is "True" with an empty spec
        // but 1 with "d".
        PyValue v;
        const char* spec;
        const char* want;
    };
    // Padding zeros are grouped like digits, and a result may not start with a comma: 1234 with
    // "08," would be ",001,234", so it grows to nine characters. An underscore groups decimal
    // digits by three, but binary and hexadecimal ones by four. Halves that are exact in binary
    // round to even: 2.5 gives 2, 3.5 gives 4 and 0.125 gives 0.12. Width counts characters, not
    // bytes, so the accented three-letter word gets two spaces for width 5.
    const Case cases[] = {
        {kInf, "010", "0000000inf"},
        {kNaN, "+f", "+nan"},
        {-kInf, "F", "-INF"},
        {1234, "09,", "0,001,234"},
        {1234, "08,", "0,001,234"},
        {1234, "010,", "00,001,234"},
        {-1234, "010,", "-0,001,234"},
        {1234.5, "012,.2f", "0,001,234.50"},
        {1234567, ",d", "1,234,567"},
        {-1234567, ",", "-1,234,567"},
        {123, ",d", "123"},
        {true, ">6", "     1"},
        {true, "", "True"},
        {true, "d", "1"},
        {5, ".2f", "5.00"},
        {0.5, "%", "50.000000%"},
        {0.12345, ".1%", "12.3%"},
        {1e-5, "g", "1e-05"},
        {1e16, "g", "1e+16"},
        {123456789.0, "g", "1.23457e+08"},
        {0.0, "g", "0"},
        {100.0, "g", "100"},
        {1e6, "g", "1e+06"},
        {1.0, "#g", "1.00000"},
        {1e16, ",", "1e+16"},
        {1234567.0, ",", "1,234,567.0"},
        {1.0, ".3", "1.0"},
        {1e16, ".3", "1e+16"},
        {1234.5, ".3", "1.23e+03"},
        {0.0001, ".3", "0.0001"},
        {1e-7, "", "1e-07"},
        {-0.0, "", "-0.0"},
        {-0.0, "z.1f", "0.0"},
        {255, "#x", "0xff"},
        {255, "_b", "1111_1111"},
        {1234567, "_x", "12_d687"},
        {-255, "#X", "-0XFF"},
        {10, "o", "12"},
        {10, "#o", "0o12"},
        {1234, "_", "1_234"},
        {1234.5, "_", "1_234.5"},
        {-5, "=+8", "-      5"},
        {5, "+", "+5"},
        {5, " ", " 5"},
        {12, "^7", "  12   "},
        {12, "*<5", "12***"},
        {5, "<05", "50000"},
        {"ab", "^5", " ab  "},
        {"ab", ">5", "   ab"},
        {"ab", "5", "ab   "},
        {"abc", ".2", "ab"},
        {"\xc3\xa9t\xc3\xa9", "5", "\xc3\xa9t\xc3\xa9  "},
        {3.0, "n", "3"},
        {123456, "n", "123456"},
        {1.5, "e", "1.500000e+00"},
        {1e100, ".2e", "1.00e+100"},
        {2.5, ".0f", "2"},
        {3.5, ".0f", "4"},
        {0.125, ".2f", "0.12"},
        {12345.678, ",.1f", "12,345.7"},
        {12345.678, ">12,.1f", "    12,345.7"},
        {1e22, "f", "10000000000000000000000.000000"},
        {65, "c", "A"},
        {3.14159, "8.3f", "   3.142"},
        {-3.14159, "08.3f", "-003.142"},
        // with no type and a precision, a fixed form must fit ".0" in the digits
        {-290.0, ".3", "-2.9e+02"},
        {222.0, ".3", "2.22e+02"},
        {1.0, ".1", "1e+00"},
        {1e16, ".17", "1e+16"},
        {-56654039907230376.0, ".17", "-5.6654039907230376e+16"},
        {12.5, ".3", "12.5"},
        {1e-5, "#", "1.e-05"},
        {0.5, "#", "0.5"},
        {1000000, "_x", "f_4240"},
        {-60685598340, "_x", "-e_2124_be84"},
        {255, "#010x", "0x000000ff"},
        {1234, "09_", "0_001_234"},
        {PyValue(), "", "None"},
        {PyValue::list({1, 2}), "", "[1, 2]"},
    };
    // The failure message shows value and spec, as many rows share one or the other.
    for (const auto& c : cases) EXPECT_EQ(format(c.v, c.spec), c.want) << repr(c.v) << " '" << c.spec << "'";
}

TEST(PyFormat, RefusedSpecsRaiseWithPythonsMessage) {
    struct Case {
        PyValue v;
        const char* spec;
        const char* message;
    };
    // The message names the Python type of the value, so the kind kept in PyValue must reach the
    // error text: "d" is refused for both 1.5 and "a", with float in one message and str in the
    // other.
    const Case cases[] = {
        {1.5, "d", "Unknown format code 'd' for object of type 'float'"},
        {1, "s", "Unknown format code 's' for object of type 'int'"},
        {"a", "d", "Unknown format code 'd' for object of type 'str'"},
        {1, ",x", "Cannot specify ',' with 'x'."},
        {1, ".2", "Precision not allowed in integer format specifier"},
        {1.0, "x", "Unknown format code 'x' for object of type 'float'"},
        {"a", "=5", "'=' alignment not allowed in string format specifier"},
        {"a", "+", "Sign not allowed in string format specifier"},
        {1, ",_", "Cannot specify both ',' and '_'."},
    };
    for (const auto& c : cases) {
        try {
            format(c.v, c.spec);
            // Reached only when the spec was accepted. Without this line such a row would pass
            // unnoticed, since the comparison sits in the catch block.
            ADD_FAILURE() << c.spec;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // None takes an empty spec only, and Python raises a TypeError for any other, so this case
    // cannot share the loop that catches ValueError.
    EXPECT_THROW(format(PyValue(), ">5"), TypeError);
}

TEST(PyFormat, ReprOfStringsAndContainers) {
    struct Case {
        PyValue v;
        const char* want;
    };
    // Single quotes are used unless the text holds a single quote and no double one; with both,
    // the single quote is escaped. Control characters and non-ASCII spaces or separators are
    // escaped, while a printable accented letter stays as it is. A tuple of one keeps its comma.
    const Case cases[] = {
        {"it's", "\"it's\""},
        {"a\"b", "'a\"b'"},
        {"both'\"", "'both\\'\"'"},
        {"tab\t\n\x01\x7f \xc3\xa9", "'tab\\t\\n\\x01\\x7f \xc3\xa9'"},
        {"\\", "'\\\\'"},
        {"a\xc2\xa0" "b\xc2\x85\xe2\x80\xa8\xc3\xa9", "'a\\xa0b\\x85\\u2028\xc3\xa9'"},
        {PyValue::list({1, "a", PyValue::tuple({1}), PyValue::tuple({}), PyValue(),
                        PyValue::dict({{"k", PyValue::list({1.5, true})}}), PyValue::tuple({1, 2})}),
         "[1, 'a', (1,), (), None, {'k': [1.5, True]}, (1, 2)]"},
        {PyValue::list({}), "[]"},
        {PyValue::dict({}), "{}"},
        {PyValue::dict({{1, "x"}, {"b", PyValue()}}), "{1: 'x', 'b': None}"},
        {std::vector<std::string>{"a", "b"}, "['a', 'b']"},
        {std::vector<int>{-1, 2}, "[-1, 2]"},
        {std::vector<double>{0.5, 1e-5, 2.0}, "[0.5, 1e-05, 2.0]"},
        {false, "False"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.want);
    // A text is bare only at the top level. Inside a list its repr is used, even when the list
    // itself goes through str, as two lines further down.
    EXPECT_EQ(str(PyValue("plain")), "plain");
    // Raw text is put in as it stands, without quotes, so an object with its own repr can sit
    // inside a list.
    EXPECT_EQ(repr(PyValue::list({PyValue::raw("array([1, 2])"), 0.5})), "[array([1, 2]), 0.5]");
    EXPECT_EQ(str(PyValue::list({"plain"})), "['plain']");
    EXPECT_EQ(tuple_repr(std::vector<std::int64_t>{1}), "(1,)");
    EXPECT_EQ(tuple_repr(std::vector<std::int64_t>{1, 3, 224}), "(1, 3, 224)");
    EXPECT_EQ(list_repr(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(str(true), "True");
    EXPECT_EQ(str(std::int64_t{-42}), "-42");
    EXPECT_EQ(str(std::size_t{3}), "3");
    // The largest 64-bit unsigned number does not fit a signed one and would come out as -1 if it
    // were converted on the way.
    EXPECT_EQ(str(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(str(-7), "-7");

    // The flat values are nested by the shape, row by row: four values with shape {2, 2} give two
    // lists of two.
    EXPECT_EQ(repr(tolist(NdArray::from_values<std::int8_t>({1, -2, 3, 4}, {2, 2}))), "[[1, -2], [3, 4]]");
    // Python has no 32-bit float, so the value is widened to a double and shows the digits that
    // the widening exposes.
    EXPECT_EQ(repr(tolist(NdArray::from_values<float>({0.1f, 2.0f}))), "[0.10000000149011612, 2.0]");
    EXPECT_EQ(repr(tolist(NdArray::from_values<bool>({true}))), "[True]");
    // An array without axes gives the bare number and not a list of one.
    EXPECT_EQ(repr(tolist(NdArray::scalar(7, DType::UInt8))), "7");
    // The outer axis still counts when the inner one is empty, so the result has two empty lists.
    EXPECT_EQ(repr(tolist(NdArray::zeros({2, 0}))), "[[], []]");

    // The ordered JSON type keeps the keys as written, as a Python dict does; the plain one would
    // sort them to a, t, z.
    const auto j = nlohmann::ordered_json::parse(R"({"z": [1, 2.5, "s"], "a": null, "t": true})");
    EXPECT_EQ(repr(PyValue::from_json(j)), "{'z': [1, 2.5, 's'], 'a': None, 't': True}");
}

TEST(PyFormat, StrFormatTemplates) {
    struct Case {
        const char* tmpl;
        std::vector<PyValue> args;
        const char* want;
    };
    // Automatic numbering also counts fields nested in a spec: in the first row "ab" is argument
    // 0, the width 5 is argument 1 and "c" is argument 2. A conversion is applied before the spec,
    // so 'ab' with its quotes is four characters and width 6 adds two spaces.
    const Case cases[] = {
        {"{:{}}|{}", {"ab", 5, "c"}, "ab   |c"},
        {"{{a}} {} {!r} {!s}", {1.0, "q", "q"}, "{a} 1.0 'q' q"},
        {"{1}-{0}-{1}", {"a", "b"}, "b-a-b"},
        {"{0!r:>6}", {"ab"}, "  'ab'"},
        {"total {:,d} B ({:.1%})", {1234567, 0.25}, "total 1,234,567 B (25.0%)"},
        {"{}", {PyValue::tuple({2, 3})}, "(2, 3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_template(c.tmpl, c.args), c.want) << c.tmpl;
    // Named fields are looked up in the dictionary passed as the third argument, not among the
    // positional ones.
    EXPECT_EQ(format_template("{x:,}", {}, PyValue::dict({{"x", 1234567}})), "1,234,567");
    EXPECT_THROW(format_template("{} {}", {1}), IndexError);
    // Argument 0 exists, so the error is about mixing automatic and explicit numbering in one
    // template.
    EXPECT_THROW(format_template("{} {0}", {1}), ValueError);
    EXPECT_THROW(format_template("{x}", {}), KeyError);
    EXPECT_THROW(format_template("a } b", {}), ValueError);
    EXPECT_THROW(format_template("{0", {1}), ValueError);
}

TEST(PyFormat, PercentFormatMatchesPython) {
    struct Case {
        const char* fmt;
        std::vector<PyValue> args;
        const char* want;
    };
    // "%d" cuts towards zero, so -5.9 gives -5. A negative number in hexadecimal or octal is a
    // minus sign and the magnitude, not two's complement. Precision on an integer is a minimum
    // count of digits that leaves out the prefix, so "%#.3x" of 5 is 0x005, while a width includes
    // the sign, so "%05d" of -42 is -0042. NaN is printed without a sign.
    const Case cases[] = {
        {"%d", {5.9}, "5"},
        {"%d", {-5.9}, "-5"},
        {"%.8x", {255}, "000000ff"},
        {"0x%.8x", {4294967295LL}, "0xffffffff"},
        {"%#x", {255}, "0xff"},
        {"%x", {-255}, "-ff"},
        {"%#o", {8}, "0o10"},
        {"%o", {-8}, "-10"},
        {"%X", {3054}, "BEE"},
        {"%#.3x", {5}, "0x005"},
        {"%.3d", {5}, "005"},
        {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
        {"%+d % d", {5, 5}, "+5  5"},
        {"%.3e", {12345.678}, "1.235e+04"},
        {"%.18e", {0.1}, "1.000000000000000056e-01"},
        {"%e", {0.0}, "0.000000e+00"},
        {"%g", {1e-5}, "1e-05"},
        {"%G", {kInf}, "INF"},
        {"%f", {kNaN}, "nan"},
        {"%f", {-kNaN}, "nan"},
        {"%10.3f", {3.14159}, "     3.142"},
        {"%-10.3f|", {3.14159}, "3.142     |"},
        {"%08.3f", {-3.14159}, "-003.142"},
        {"%.0f", {2.5}, "2"},
        {"%#.0f", {2.0}, "2."},
        {"%s|%r", {"a", "a"}, "a|'a'"},
        {"%.2s", {"abc"}, "ab"},
        {"%5s", {"ab"}, "   ab"},
        {"%s", {true}, "True"},
        {"%d", {true}, "1"},
        {"%s", {1.0}, "1.0"},
        {"%c", {65}, "A"},
        {"%%|%i|%u", {3, 4}, "%|3|4"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_format(c.fmt, c.args), c.want) << c.fmt;

    struct Bad {
        const char* fmt;
        std::vector<PyValue> args;
        // The name of the Python exception is compared as text, so one catch of the common base
        // class covers all the kinds in the table.
        const char* kind;
        const char* message;
    };
    // Too many arguments are an error just as too few are. For an unknown conversion the index is
    // that of the offending character in the format, so "%z" reports 1, with the character's code
    // in hexadecimal.
    const Bad bad[] = {
        {"%x", {1.5}, "TypeError", "%x format: an integer is required, not float"},
        {"%d", {"a"}, "TypeError", "%d format: a real number is required, not str"},
        {"%d", {kInf}, "OverflowError", "cannot convert float infinity to integer"},
        {"%d %d", {1}, "TypeError", "not enough arguments for format string"},
        {"%d", {1, 2}, "TypeError", "not all arguments converted during string formatting"},
        {"%z", {1}, "ValueError", "unsupported format character 'z' (0x7a) at index 1"},
        {"%", {1}, "ValueError", "incomplete format"},
        {"%c", {1.5}, "TypeError", "%c requires int or char"},
    };
    for (const auto& b : bad) {
        try {
            percent_format(b.fmt, b.args);
            // Reached only if the call did not throw; a row that is wrongly accepted would
            // otherwise count as passed.
            ADD_FAILURE() << b.fmt;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.kind(), b.kind) << b.fmt;
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST(PyFormat, JsonDumpsAsPythonWritesIt) {
    nlohmann::ordered_json d;
    d["name"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    // NaN and the infinities are not valid JSON, but Python writes them as bare words. The
    // library's own dump would write null for them, so the two differ here.
    d["vals"] = {1, 2.5, 1e-05, 1e16, nullptr, true, kNaN, kInf, -kInf};
    d["e"] = nlohmann::ordered_json::object();
    d["l"] = nlohmann::ordered_json::array();
    d["n"]["b"] = 1;
    // The inner braces hold a pair that starts with a text, which the library reads as an object
    // with the key "x"; the outer ones form an array.
    d["n"]["a"] = {0.1, {{"x", "q\"\\\n\t\x01"}}};
    d["big"] = std::uint64_t{18446744073709551615u};
    d["neg"] = -3;
    EXPECT_EQ(json_dumps(d),
              R"({"name": "caf\u00e9 \ud83d\ude00", "vals": [1, 2.5, 1e-05, 1e+16, null, true, NaN, Infinity, -Infinity], )"
              R"("e": {}, "l": [], "n": {"b": 1, "a": [0.1, {"x": "q\"\\\n\t\u0001"}]}, "big": 18446744073709551615, "neg": -3})");
    // Empty containers stay on one line even with an indent, and there is no space after a comma
    // at the end of a line.
    EXPECT_EQ(json_dumps(d, 2),
              "{\n  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"vals\": [\n    1,\n    2.5,\n    1e-05,\n    1e+16,\n"
              "    null,\n    true,\n    NaN,\n    Infinity,\n    -Infinity\n  ],\n  \"e\": {},\n  \"l\": [],\n"
              "  \"n\": {\n    \"b\": 1,\n    \"a\": [\n      0.1,\n      {\n        \"x\": \"q\\\"\\\\\\n\\t\\u0001\"\n"
              "      }\n    ]\n  },\n  \"big\": 18446744073709551615,\n  \"neg\": -3\n}");
    // An indent of 0 still breaks the lines, unlike no indent at all. The third argument, false,
    // leaves the UTF-8 text unescaped, and the fourth sorts the keys at every level, so a now
    // comes before b inside n.
    EXPECT_EQ(json_dumps(d, 0, false, true),
              "{\n\"big\": 18446744073709551615,\n\"e\": {},\n\"l\": [],\n\"n\": {\n\"a\": [\n0.1,\n{\n"
              "\"x\": \"q\\\"\\\\\\n\\t\\u0001\"\n}\n],\n\"b\": 1\n},\n\"name\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\",\n"
              "\"neg\": -3,\n\"vals\": [\n1,\n2.5,\n1e-05,\n1e+16,\nnull,\ntrue,\nNaN,\nInfinity,\n-Infinity\n]\n}");
}

}  // namespace unity_test_py_format
