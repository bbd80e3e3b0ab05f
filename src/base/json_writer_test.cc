/*
 * Checks the JSON encoder, the streaming encoder and the text compactor against exact output bytes
 * and exact error messages. Most cases go through two helpers: Enc marshals a value and returns
 * the text, EncErr marshals a value that must fail and returns the message. Tests that need
 * several calls drive a JsonWriter directly or pass a callback to MarshalJsonWith. Records join in
 * through WriteJson overloads declared here, which the encoder calls for each nested value.
 * Expected strings are compared byte for byte, so a change in escaping, key order, number format
 * or whitespace shows up as a failure.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace base {
namespace {

using namespace std::string_literals;

// A failed marshal is recorded without stopping the test. The fallback "<error>" is not valid
// JSON, so the caller's comparison fails as well and shows which input was at fault.
std::string Enc(auto v, JsonOptions o = {}) {
  auto r = MarshalJson(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

// Mirror of Enc for values that must be refused. An unexpected success yields "<no error>", which
// matches no expected message.
std::string EncErr(auto v, JsonOptions o = {}) {
  auto r = MarshalJson(v, o);
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? "<no error>" : r.error().Message();
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    // html is the result under default options, plain the one under kJsonPlain. The two differ for
    // <, > and & alone; U+2028 and U+2029 are escaped in both.
    std::string in, html, plain;
  } cases[] = {
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")", R"("a<b&c>")"},
      {"\x01\x1b", R"("\u0001\u001b")", R"("\u0001\u001b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"a\"b\\", R"("a\"b\\")", R"("a\"b\\")"},
      {"\x7f/'", "\"\x7f/'\"", "\"\x7f/'\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"é中\xef\xbf\xbd😀", "\"é中\xef\xbf\xbd😀\"", "\"é中\xef\xbf\xbd😀\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")", R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"x\xe2\x82"
       "A\xff",
       R"("x\ufffd\ufffdA\ufffd")", R"("x\ufffd\ufffdA\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"\0"s, R"("\u0000")", R"("\u0000")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(c.in), c.html) << c.in;
    EXPECT_EQ(Enc(c.in, kJsonPlain), c.plain) << c.in;
  }
}

// Long runs of plain bytes are stepped over several at a time: a byte that
// needs escaping is found wherever it falls in a run.
TEST(JsonWriterTest, EscapesAreFoundAtEveryOffsetOfALongString) {
  // Here html and plain hold just the escaped fragment, without the surrounding quotes, so that it
  // can be placed between head and tail.
  struct Case {
    std::string in, html, plain;
  } cases[] = {
      {"<", R"(\u003c)", "<"},
      {"&", R"(\u0026)", "&"},
      {">", R"(\u003e)", ">"},
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"\0"s, R"(\u0000)", R"(\u0000)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\u2028", R"(\u2028)", R"(\u2028)"},
      {"é", "é", "é"},
  };
  for (const auto& c : cases) {
    // The filler is 24 bytes in total whatever the offset, so the probe moves from the very start
    // to the very end of a string of constant length. This covers a hit in each position of a
    // multi-byte step as well as in the leftover bytes.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string head(at, 'a'), tail(24 - at, 'b');
      EXPECT_EQ(Enc(head + c.in + tail), "\"" + head + c.html + tail + "\"")
          << at;
      EXPECT_EQ(Enc(head + c.in + tail, kJsonPlain),
                "\"" + head + c.plain + tail + "\"")
          << at;
    }
  }
}

TEST(JsonWriterTest, KeysAreEscapedLikeValues) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Field("a<\xff", 1);
  w.EndObject();
  EXPECT_EQ(out, R"({"a\u003c\ufffd":1})");
}

TEST(JsonWriterTest, Integers) {
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The magnitude 9223372036854775808 does not fit in int64_t, so negating the value before
  // printing its digits would overflow.
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // int8_t and uint8_t are character types in C++; they have to come out as numbers, not as single
  // characters.
  EXPECT_EQ(Enc(int8_t{-128}), "-128");
  EXPECT_EQ(Enc(uint8_t{255}), "255");
  EXPECT_EQ(Enc(0), "0");
}

// Plain decimals cover magnitudes from 1e-6 up to but not including 1e21; outside that the
// exponent form is used, without zero padding (1e-7, not 1e-07). Both edges are tested: 1e-6 gives
// 0.000001 but 9.99999999999999e-7 keeps its exponent. Digits are the shortest that read back to
// the same value, then filled with zeros: 72057594037927936 prints as 72057594037927940. Negative
// zero keeps its sign.
TEST(JsonWriterTest, Floats) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {50, "50"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {1e-6, "0.000001"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {200.0 / 3, "66.66666666666667"},
      {72057594037927936.0, "72057594037927940"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e100, "1e+100"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.out) << c.out;
  // float32 members use 32-bit shortest digits.
  EXPECT_EQ(Enc(0.1f), "0.1");
  // The switch to exponent form applies to floats too. Widening to double first would expose extra
  // digits: 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(Enc(1e-7f), "1e-7");
  EXPECT_EQ(Enc(16777216.0f), "16777216");
  EXPECT_EQ(Enc(1e21f), "1e+21");
}

TEST(JsonWriterTest, NonFiniteFloatsFailAndWriteNothing) {
  EXPECT_EQ(EncErr(std::nan("")), "json: unsupported value: NaN");
  EXPECT_EQ(EncErr(std::numeric_limits<double>::infinity()),
            "json: unsupported value: +Inf");
  EXPECT_EQ(EncErr(-std::numeric_limits<double>::infinity()),
            "json: unsupported value: -Inf");
  // A bad element fails the whole array, even though the 1 before it was fine.
  EXPECT_EQ(EncErr(std::vector<double>{1, NAN}),
            "json: unsupported value: NaN");
  EXPECT_EQ(EncErr(std::numeric_limits<float>::infinity()),
            "json: unsupported value: +Inf");
}

TEST(JsonWriterTest, NilAndEmptyAreDifferent) {
  using Vec = std::optional<std::vector<int>>;
  using Map = std::optional<std::map<std::string, int>>;
  // A disengaged optional or an empty pointer is null; an engaged optional holding an empty
  // container is [] or {}. A plain container has no null state, so it is [] when empty.
  EXPECT_EQ(Enc(Vec{}), "null");
  EXPECT_EQ(Enc(Vec{std::vector<int>{}}), "[]");
  EXPECT_EQ(Enc(std::vector<int>{}), "[]");
  EXPECT_EQ(Enc(Map{}), "null");
  EXPECT_EQ(Enc(Map{std::map<std::string, int>{}}), "{}");
  EXPECT_EQ(Enc(std::unique_ptr<int>()), "null");
  EXPECT_EQ(Enc(std::make_unique<int>(0)), "0");
  EXPECT_EQ(Enc(std::optional<std::string>()), "null");
  EXPECT_EQ(Enc(nullptr), "null");
}

TEST(JsonWriterTest, MapsSortByUnescapedBytes) {
  // The iteration order of an unordered_map is unspecified, so the encoder must sort. Order is by
  // byte: "10" precedes "9" because '1' < '9', capitals precede small letters, and é comes last
  // because its first byte is c3.
  std::unordered_map<std::string, int> m{{"b", 1}, {"a<", 2}, {"B", 3},
                                         {"é", 4}, {"10", 5}, {"9", 6}};
  const char* want = R"({"10":5,"9":6,"B":3,"a\u003c":2,"b":1,"é":4})";
  EXPECT_EQ(Enc(m), want);
  EXPECT_EQ(Enc(std::map<std::string, int>(m.begin(), m.end())), want);
  // The key "\xff" sorts after every valid key, unlike a signed comparison.
  EXPECT_EQ(Enc(std::map<std::string, int>{{"\xff", 1}, {"a", 2}}),
            R"({"a":2,"\ufffd":1})");
  // Integer keys sort as their decimal text.
  EXPECT_EQ(Enc(std::map<int, int>{{9, 1}, {10, 2}, {-1, 3}}),
            R"({"-1":3,"10":2,"9":1})");
  // The key keeps its full unsigned range and is quoted, since JSON object keys are strings.
  EXPECT_EQ(Enc(std::map<uint64_t, bool>{{UINT64_MAX, true}}),
            R"({"18446744073709551615":true})");
}

TEST(JsonWriterTest, ValueTypes) {
  // A byte vector is written as padded base64 with the standard alphabet: 00 01 ff splits into the
  // 6-bit groups 0, 0, 7, 63, which are A, A, H and /.
  EXPECT_EQ(Enc(std::vector<uint8_t>{0, 1, 0xff}), R"("AAH/")");
  EXPECT_EQ(Enc(std::vector<uint8_t>{}), R"("")");
  EXPECT_EQ(Enc(std::optional<std::vector<uint8_t>>()), "null");
  EXPECT_EQ(Enc(std::vector<uint8_t>{'a'}), R"("YQ==")");
  EXPECT_EQ(Enc(std::vector<uint8_t>{'a', 'b'}), R"("YWI=")");
  // A fixed-size byte array is not treated as a byte string: it stays an array of numbers.
  EXPECT_EQ(Enc(std::array<uint8_t, 3>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(Enc(std::array<uint8_t, 0>{}), "[]");
  EXPECT_EQ(Enc(JsonQuoted(UINT64_MAX)), R"("18446744073709551615")");
  EXPECT_EQ(Enc(JsonQuoted(int64_t{-5})), R"("-5")");
  // Quoting applies to a value that is there. An absent one gives a bare null, not "null" in
  // quotes.
  EXPECT_EQ(Enc(JsonQuoted(std::optional<uint64_t>())), "null");
  EXPECT_EQ(Enc(JsonQuoted(std::optional<uint64_t>(7))), R"("7")");
  EXPECT_EQ(Enc(JsonQuoted(true)), R"("true")");
  // The literal is checked against the JSON number grammar and copied as it stands, so the
  // trailing zero in 1.50 survives. Empty text counts as 0, while a leading space or a leading
  // zero is refused.
  EXPECT_EQ(Enc(JsonNumber{"1.50"}), "1.50");
  EXPECT_EQ(Enc(JsonNumber{""}), "0");
  EXPECT_EQ(Enc(JsonNumber{"-0.5e+3"}), "-0.5e+3");
  EXPECT_EQ(EncErr(JsonNumber{"1.5x"}),
            R"(json: invalid number literal "1.5x")");
  EXPECT_EQ(EncErr(JsonNumber{" 1"}), R"(json: invalid number literal " 1")");
  EXPECT_EQ(EncErr(JsonNumber{"01"}), R"(json: invalid number literal "01")");
  EXPECT_EQ(EncErr(JsonNumber{"\"1\""}),
            R"(json: invalid number literal "\"1\"")");
  // Durations are integer nanoseconds.
  EXPECT_EQ(
      Enc(std::chrono::nanoseconds(std::chrono::milliseconds(1500)).count()),
      "1500000000");
}

TEST(JsonWriterTest, Times) {
  // off is in seconds east of UTC. The cases subtract it from the UTC seconds so that the local
  // clock reads 10:00:00: for -7 * 3600 that means adding seven hours.
  auto at = [](int64_t sec, int64_t nsec, int off) {
    return base::Time::Unix(sec, nsec).In(off);
  };
  // Fractions lose their trailing zeros, so 120000000 ns is .12 and 0 ns leaves no point at all.
  // The offset 20730 is 5 h 45 min 30 s: the 30 seconds count towards the local clock but are
  // dropped from the printed +05:45. A negative second with positive nanoseconds counts forward,
  // so -1 s plus half a second is 23:59:59.5.
  struct Case {
    base::Time t;
    const char* out;
  } cases[] = {
      {base::Time(), R"("0001-01-01T00:00:00Z")"},
      {at(1714557600, 120000000, 0), R"("2024-05-01T10:00:00.12Z")"},
      {at(1714557600, 0, 0), R"("2024-05-01T10:00:00Z")"},
      {at(1714557600 + 7 * 3600, 1, -7 * 3600),
       R"("2024-05-01T10:00:00.000000001-07:00")"},
      {at(1714557600 - 9000, 0, 9000), R"("2024-05-01T10:00:00+02:30")"},
      {at(1714557600 - 20730, 0, 20730), R"("2024-05-01T10:00:00+05:45")"},
      {at(-1, 500000000, 0), R"("1969-12-31T23:59:59.5Z")"},
      {at(253402300799, 0, 0), R"("9999-12-31T23:59:59Z")"},
      {at(-62167219200, 0, 0), R"("0000-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.t), c.out) << c.out;
  // One second beyond each end of the last two accepted cases above. The check further down adds
  // an hour of offset to the final second of year 9999, which moves the local year to 10000.
  EXPECT_EQ(EncErr(at(253402300800, 0, 0)),
            "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(EncErr(at(-62167219201, 0, 0)),
            "Time.MarshalJSON: year outside of range [0,9999]");
  // The year is checked in the time's own offset.
  EXPECT_EQ(EncErr(at(253402300799, 0, 3600)),
            "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JsonWriterTest, RawIsRecompactedAndEscaped) {
  const char* in = R"( { "x" : "<a>" , "y":[ 1, 2 ] } )";
  EXPECT_EQ(Enc(JsonRaw{in}), R"({"x":"\u003ca\u003e","y":[1,2]})");
  EXPECT_EQ(Enc(JsonRaw{in}, kJsonPlain), R"({"x":"<a>","y":[1,2]})");
  EXPECT_EQ(Enc(JsonRaw{"\"\u2028&\""}), R"("\u2028\u0026")");
  // Plain mode leaves U+2028 alone inside raw text, whereas a string value has it escaped in both
  // modes.
  EXPECT_EQ(Enc(JsonRaw{"\"\u2028&\""}, kJsonPlain), "\"\u2028&\"");
  // Escapes and invalid UTF-8 inside pass unchanged.
  EXPECT_EQ(Enc(JsonRaw{"[\"\\u00e9\xff\", 1.50e+3 ,true,null]"}),
            "[\"\\u00e9\xff\",1.50e+3,true,null]");
  // Empty raw text stands for a missing value; it is not reported as truncated input, unlike "{"
  // below.
  EXPECT_EQ(Enc(JsonRaw{""}), "null");
  EXPECT_EQ(Enc(std::optional<JsonRaw>()), "null");
  EXPECT_EQ(EncErr(JsonRaw{"{"}),
            "json: error calling MarshalJSON for type json.RawMessage: "
            "unexpected end of JSON input");
  EXPECT_EQ(EncErr(JsonRaw{"[1] x"}),
            "json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'x' after top-level value");
}

// RawCompact takes what a default writer wrote as it stands, and gives the
// bytes Raw gives: inside a compact HTML-safe writer it is appended, in any
// other form it is re-encoded.
TEST(JsonWriterTest, RawCompactGivesRawsBytes) {
  const std::map<std::string, std::string> m = {{"k<&>", "v\u2028 \xff"}};
  // RawCompact expects text in the form a default writer produces, so the samples are made with
  // Enc under default options. They include escapes, a map, an empty array and bare scalars.
  const std::vector<std::string> values = {
      Enc(std::string("<a> & \u2028\u2029 \xff\x01 \"q\"")), Enc(m),
      Enc(std::vector<int>{}), Enc(1.5), "null"};
  for (const std::string& v : values) {
    for (JsonOptions o : {JsonOptions{}, kJsonPlain, kJsonIndented}) {
      // Builds [1, v] by one route or the other. The leading 1 makes v a second element, so the
      // separator and, in indented mode, the line break before it are compared too.
      auto envelope = [&](bool compact) {
        std::string out;
        JsonWriter w(&out, o);
        w.BeginArray();
        w.Int(1);
        if (compact) {
          w.RawCompact(v);
        } else {
          w.Raw(v);
        }
        w.EndArray();
        EXPECT_TRUE(w.ok() && w.complete());
        return out;
      };
      EXPECT_EQ(envelope(true), envelope(false)) << v;
    }
  }
  std::string out;
  JsonWriter w(&out);
  w.RawCompact("");
  EXPECT_EQ(out, "null");
}

// A record with an embedded record whose "disk" is hidden by the outer one.
struct Inner {
  int a = 1;
  std::string disk = "inner";
  int z = 2;
};
// Writes fields with no BeginObject or EndObject, so they land in the object the caller has open.
// The caller passes true if its own record has a disk field; otherwise the key would appear twice.
void WriteInnerFields(JsonWriter& w, const Inner& in, bool outer_has_disk) {
  w.Field("a", in.a);
  if (!outer_has_disk) w.Field("disk", in.disk);
  w.Field("z", in.z);
}
struct Outer {
  Inner inner;
  std::string disk;  // omitempty
};
// The writer header is included before this overload is declared, so argument-dependent lookup has
// to find it: keep it in the same namespace as Outer.
void WriteJson(JsonWriter& w, const Outer& o) {
  w.BeginObject();
  // The inner disk is hidden even when the outer one is empty and therefore omitted: Outer{}
  // encodes without any disk key, not with "inner".
  WriteInnerFields(w, o.inner, /*outer_has_disk=*/true);
  w.FieldOmitEmpty("disk", o.disk);
  w.EndObject();
}

struct Entry {
  std::string path;
  int64_t size = 0;
  std::optional<std::vector<std::string>> tags;
  std::vector<int> ids;
  std::map<std::string, Entry> children;
};
// Recursive through children: each map value is an Entry and comes back to this overload. The call
// order here is the output order.
void WriteJson(JsonWriter& w, const Entry& e) {
  w.BeginObject();
  w.Field("path", e.path);
  w.FieldOmitEmpty("size", e.size);
  w.FieldOmitEmpty("tags", e.tags);
  // Field writes the key unconditionally, so empty ids show as [], while empty size, tags and
  // children leave no trace.
  w.Field("ids", e.ids);
  w.FieldOmitEmpty("children", e.children);
  w.EndObject();
}

TEST(JsonWriterTest, RecordsKeepDeclaredOrder) {
  EXPECT_EQ(Enc(Outer{}), R"({"a":1,"z":2})");
  EXPECT_EQ(Enc(Outer{{}, "x"}), R"({"a":1,"z":2,"disk":"x"})");
  Entry e{"/a", 0, std::nullopt, {}, {}};
  EXPECT_EQ(Enc(e), R"({"path":"/a","ids":[]})");
  e.children["b"] = Entry{"/a/b", 5, std::vector<std::string>{"t"}, {1}, {}};
  EXPECT_EQ(Enc(e),
            R"({"path":"/a","ids":[],"children":{"b":{"path":"/a/b","size":5,)"
            R"("tags":["t"],"ids":[1]}}})");
}

TEST(JsonWriterTest, OmitEmptyRules) {
  EXPECT_TRUE(IsJsonEmpty(false));
  EXPECT_TRUE(IsJsonEmpty(0));
  EXPECT_TRUE(IsJsonEmpty(0.0));
  EXPECT_TRUE(IsJsonEmpty(-0.0));
  EXPECT_TRUE(IsJsonEmpty(std::string()));
  EXPECT_TRUE(IsJsonEmpty(std::optional<int>()));
  EXPECT_FALSE(IsJsonEmpty(std::optional<int>(0)));  // a pointer to 0
  // For an engaged optional the contents decide only if it holds a container: an empty vector
  // inside still counts as empty, unlike the 0 above.
  EXPECT_TRUE(IsJsonEmpty(std::optional<std::vector<int>>(std::vector<int>{})));
  EXPECT_TRUE(IsJsonEmpty(std::vector<int>()));
  EXPECT_TRUE(IsJsonEmpty(std::map<std::string, int>()));
  EXPECT_TRUE(IsJsonEmpty(std::array<uint8_t, 0>()));
  EXPECT_FALSE(IsJsonEmpty(std::array<uint8_t, 2>()));  // zeros, not empty
  // The wrapper takes over the rule of the type it wraps: a plain 0 is empty, an engaged optional
  // holding 0 is not.
  EXPECT_TRUE(IsJsonEmpty(JsonQuoted(uint64_t{0})));
  EXPECT_FALSE(IsJsonEmpty(JsonQuoted(std::optional<uint64_t>(0))));
  EXPECT_TRUE(IsJsonEmpty(JsonRaw{}));
  EXPECT_FALSE(IsJsonEmpty(Outer{}));       // a record is never empty
  EXPECT_FALSE(IsJsonEmpty(base::Time()));  // nor a zero time
}

TEST(JsonWriterTest, IndentedLayout) {
  auto r = MarshalJsonWith(
      [](JsonWriter& w) {
        w.BeginObject();
        w.Field("a", 1);
        w.Field("b", std::vector<int>{1, 2});
        w.Field("c", std::map<std::string, int>{});
        w.Field("d", std::vector<int>{});
        w.Field("e", nullptr);
        w.Field("f", "<&>");
        w.EndObject();
      },
      kJsonIndented);
  ASSERT_TRUE(r.has_value());
  // Empty containers stay on one line as {} or [], HTML escaping remains on, and no line feed
  // follows the closing brace.
  EXPECT_EQ(
      *r,
      "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n"
      "  \"d\": [],\n  \"e\": null,\n  \"f\": \"\\u003c\\u0026\\u003e\"\n}");
  // Same value compact.
  EXPECT_EQ(Enc(std::map<std::string, std::vector<int>>{{"a", {1, 2}}}),
            R"({"a":[1,2]})");
  // A prefix goes after every LF, never before the first line.
  JsonOptions pre{JsonEscape::kHtmlSafe, true, ">", "\t"};
  // After each line feed comes the prefix, then one indent per level: the 1 sits two levels deep
  // and gets > and two tabs, the closing bracket gets > alone.
  EXPECT_EQ(Enc(std::vector<std::vector<int>>{{1}, {}}, pre),
            "[\n>\t[\n>\t\t1\n>\t],\n>\t[]\n>]");
  // Raw values are re-indented at their depth.
  EXPECT_EQ(
      Enc(std::vector<JsonRaw>{{R"({"x":[ ],"y":{"z":1}})"}}, kJsonIndented),
      "[\n  {\n    \"x\": [],\n    \"y\": {\n      \"z\": 1\n    }\n  }\n]");
  EXPECT_EQ(Enc(std::vector<int>{}, kJsonIndented), "[]");
  EXPECT_EQ(Enc(5, kJsonIndented), "5");
}

TEST(JsonWriterTest, MisuseIsAnErrorNotACrash) {
  // True if marshalling the callback's output fails. The callbacks go on calling the writer after
  // their first wrong call, so it must accept further calls while in error.
  auto fails = [](std::function<void(JsonWriter&)> fn) {
    auto r = MarshalJsonWith(fn);
    return !r.has_value();
  };
  EXPECT_TRUE(fails([](JsonWriter& w) {
    w.BeginObject();
    w.Int(1);  // no key
    w.EndObject();
  }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Key("a"); }));
  EXPECT_TRUE(fails([](JsonWriter& w) {
    w.BeginObject();
    w.Key("a");
    w.Key("b");  // a value is due
    w.Int(1);
    w.EndObject();
  }));
  EXPECT_TRUE(fails([](JsonWriter& w) {
    w.BeginArray();
    w.EndObject();
  }));
  // No single call is wrong here; the open array is noticed once the callback has returned.
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginArray(); }));  // unclosed
  EXPECT_TRUE(fails([](JsonWriter& w) {
    w.BeginObject();
    w.Key("a");
    w.EndObject();  // key without value
  }));
  EXPECT_TRUE(fails([](JsonWriter& w) {
    w.Int(1);
    w.Int(2);
  }));
  EXPECT_TRUE(fails([](JsonWriter&) {}));  // nothing written
  // An error set after a complete value still discards the result, and its message comes back
  // without a prefix.
  auto r = MarshalJsonWith([](JsonWriter& w) {
    w.Int(1);
    w.SetError(NewError("custom"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "custom");
}

TEST(JsonEncoderTest, LinesFlushAndFailedValues) {
  // Declared outside the block because the encoder's destructor calls the sink, which writes to
  // chunks.
  std::vector<std::string> chunks;
  {
    JsonEncoder enc(
        [&](std::string_view s) {
          chunks.emplace_back(s);
          return Error();
        },
        {}, /*flush_bytes=*/16);
    EXPECT_TRUE(enc.Encode(std::vector<int>{1, 2}).ok());
    EXPECT_TRUE(chunks.empty());  // buffered below the threshold
    // A failed value leaves nothing behind, not even the "[1," before the NaN, and the encoder
    // stays usable.
    Error err = enc.Encode(std::vector<double>{1, NAN});
    EXPECT_EQ(err.Message(), "json: unsupported value: NaN");
    // The buffer holds 6 bytes from [1,2] and its line feed; this value adds 13, making 19. Both
    // lines reach the sink in a single call.
    EXPECT_TRUE(enc.Encode(std::string("0123456789")).ok());  // crosses 16
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], "[1,2]\n\"0123456789\"\n");
    EXPECT_TRUE(enc.Encode(true).ok());
    // The 5 bytes of true and its line feed are below the threshold, so they need an explicit
    // flush.
    EXPECT_TRUE(enc.Flush().ok());
    EXPECT_EQ(chunks.back(), "true\n");
    EXPECT_TRUE(enc.Encode(false).ok());
  }  // the destructor flushes the rest
  EXPECT_EQ(chunks.back(), "false\n");

  // Indented stream values end with LF too.
  std::string out;
  JsonEncoder ind(
      [&](std::string_view s) {
        out.append(s);
        return Error();
      },
      kJsonIndented);
  EXPECT_TRUE(ind.Encode(std::map<std::string, int>{{"a", 1}}).ok());
  EXPECT_TRUE(ind.Flush().ok());
  EXPECT_EQ(out, "{\n  \"a\": 1\n}\n");

  // A sink error is sticky.
  Error boom = NewError("disk full");
  // With a threshold of 1 the first Encode already reaches the sink. Later calls, Flush included,
  // report the same error.
  JsonEncoder bad([&](std::string_view) { return boom; }, {}, 1);
  EXPECT_TRUE(Is(bad.Encode(1), boom));
  EXPECT_TRUE(Is(bad.Encode(2), boom));
  EXPECT_TRUE(Is(bad.Flush(), boom));
}

TEST(JsonTextTest, CompactAndIndent) {
  EXPECT_EQ(CompactJson(" { \"a\" : [ 1 , {} ] ,\"b\":\"<\"}\n").value(),
            R"({"a":[1,{}],"b":"<"})");
  // Compacting leaves < alone unless HTML-safe escaping is requested.
  EXPECT_EQ(CompactJson(R"({"b":"<"})", JsonEscape::kHtmlSafe).value(),
            R"({"b":"\u003c"})");
  EXPECT_EQ(IndentJson(R"({"a":[1,{}],"b":{"c":"<"}})", "", "  ").value(),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": "
            "\"<\"\n  }\n}");
  // An empty prefix and indent still give line breaks.
  EXPECT_EQ(IndentJson("[1]", "", "").value(), "[\n1\n]");
  // Messages name the first offending byte and what the parser was doing. A leading 0 is a
  // complete number, so the 1 in 01 is reported by what surrounds it: array element, object pair
  // or top level. Input that stops early gives the same message in whatever state it ends. A byte
  // from 80 up is shown as the code point of that number, so ff appears as ÿ.
  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"\v{}", R"(invalid character '\v' looking for beginning of value)"},
      {R"({"n":01})", "invalid character '1' after object key:value pair"},
      {"[01]", "invalid character '1' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")",
       R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1}", "invalid character '}' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
  };
  for (const auto& c : bad) {
    auto r = CompactJson(c.in);
    // Stops the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(JsonTextTest, NestingLimit) {
  // Depth 10000 is the deepest accepted. One level more fails on the opening bracket itself, so
  // the matching closing brackets do not matter.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(CompactJson(ok).has_value());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto r = CompactJson(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace base
