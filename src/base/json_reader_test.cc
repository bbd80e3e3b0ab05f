/*
 * Exercises the JSON reader along its two routes: DecodeJson, which fills typed records, and
 * ParseJson, which builds a JsonValue tree that keeps number text and member order. For the typed
 * route, the ReadJson overloads bind key names to member addresses, and the Decode and DecodeErr
 * helpers run one input against a fresh Rec. Most failures are compared by exact message, so the
 * wording of errors is part of what is pinned here. Tests share no state; each builds its own
 * records, and several feed decoded values back through the JSON writer to check that text
 * survives the trip.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/oserror.h"

namespace base {
namespace {

using namespace std::string_literals;

// Small nested record, used directly, inside an optional and as a map element. Two members are
// enough to tell merging from replacing: send x first and y later, then see whether x is still
// there.
struct Sub {
  int64_t x = 0;
  int64_t y = 0;
};
void ReadJson(JsonFields& f, Sub& s) {
  f.Field("x", &s.x);
  f.Field("y", &s.y);
}

// One member for each kind of binding under test. Where a default is not zero or empty, it lets a
// test tell "left alone" from "written with an empty value".
struct Rec {
  std::string name = "default";
  // The leading k matters: U+212A (KELVIN SIGN) folds to k, so this member shows a non-ASCII key
  // matching an ASCII name.
  std::string kname;
  std::string path;
  // Starts at 7 so that a null or an unmatched key, which must leave it alone, can't be mistaken
  // for a stored 0.
  int64_t n = 7;
  uint8_t u8 = 0;
  uint64_t u = 0;
  int32_t i32 = 0;
  double f = 0;
  bool b = false;
  std::vector<int> l;
  // Unlike l, this can tell [] (an engaged, empty vector) from null or a missing key (no vector).
  std::optional<std::vector<int>> ol;
  Sub s;
  std::optional<Sub> os;
  std::map<std::string, int> m;
  std::map<std::string, Sub> ms;
  // Travels as one base64 string, whereas arr below has the same element type but travels as a
  // JSON array of numbers.
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 3> arr{};
  uint64_t q = 0;
  std::optional<uint64_t> oq;
  JsonValue any;
};
// Keys equal the member names here, so the type errors below can be read straight back to a
// member. The pointers make decoding write in place, which is why earlier values can survive a
// null or a repeated key.
void ReadJson(JsonFields& f, Rec& r) {
  f.Field("name", &r.name);
  f.Field("kname", &r.kname);
  f.Field("path", &r.path);
  f.Field("n", &r.n);
  f.Field("u8", &r.u8);
  f.Field("u", &r.u);
  f.Field("i32", &r.i32);
  f.Field("f", &r.f);
  f.Field("b", &r.b);
  f.Field("l", &r.l);
  f.Field("ol", &r.ol);
  f.Field("s", &r.s);
  f.Field("os", &r.os);
  f.Field("m", &r.m);
  f.Field("ms", &r.ms);
  f.Field("bytes", &r.bytes);
  f.Field("arr", &r.arr);
  // Quoted expects the number inside a JSON string, as in "9"; a bare 9 is an error, though null
  // is accepted.
  f.Quoted("q", &r.q);
  f.Quoted("oq", &r.oq);
  f.Field("any", &r.any);
}

// Expects success but returns the record regardless, since a fatal gtest assertion can't be used
// in a function that returns a value. After a failure the caller's own comparison still runs, so
// look at the first message reported.
Rec Decode(std::string_view in, JsonReadOptions o = {}) {
  Rec r;
  Error err = DecodeJson(in, &r, o);
  EXPECT_TRUE(err.ok()) << in << ": " << err.Message();
  return r;
}

// Returns the error text for the caller to compare. The record is dropped, so a test that cares
// what was bound before the failure has to call DecodeJson itself.
std::string DecodeErr(std::string_view in, JsonReadOptions o = {}) {
  Rec r;
  Error err = DecodeJson(in, &r, o);
  EXPECT_FALSE(err.ok()) << in;
  return err.Message();
}

TEST(JsonReaderTest, StringsRepairInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\\ud800c\"",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\\u0041")", "\xef\xbf\xbd\\u0041"},
      {"\"\xe2\x82"
       "A\"",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"é\xef\xbf\xbd\u2028\"", "é\xef\xbf\xbd\u2028"},
      {R"("\u00e9\/\b\f\n\r\t\"\\")", "é/\b\f\n\r\t\"\\"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    // Fatal on purpose: v is dereferenced next, which needs a value to be present.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->kind(), JsonValue::Kind::kString);
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
  // Keys are repaired the same way.
  auto v = ParseJson("{\"k\xff\":1}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->members().at(0).name, "k\xef\xbf\xbd");
}

// Long runs of plain bytes are stepped over several at a time: an escape, an
// invalid byte, a control character or the closing quote is found wherever
// it falls in a run.
TEST(JsonReaderTest, StringBytesAreReadAtEveryOffset) {
  // Here in is the raw text between the quotes, not a whole document; the loop adds the quotes and
  // padding. 0x7f is included because it is accepted unchanged, unlike the control characters
  // below 0x20.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(\n)", "\n"},
      {R"(\u00e9)", "é"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud800)", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
      {"é", "é"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    // Padding totals 24 bytes whatever the offset, so the item moves from the first position to
    // the last while the length of plain text stays fixed. With at = 5, there are 5 a's before it
    // and 19 b's after.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string head(at, 'a'), tail(24 - at, 'b');
      auto v = ParseJson("\"" + head + c.in + tail + "\"");
      ASSERT_TRUE(v.has_value()) << at << ": " << v.error().Message();
      EXPECT_EQ(v->text(), head + c.want + tail) << at;
    }
  }
  // The same sweep for a byte that must be refused. The message has to be identical at each
  // offset, so a control character can't slip through in the middle of a fast step.
  for (std::size_t at = 0; at <= 24; ++at) {
    const std::string head(at, 'a'), tail(24 - at, 'b');
    auto v = ParseJson("\"" + head + "\x01" + tail + "\"");
    ASSERT_FALSE(v.has_value()) << at;
    EXPECT_EQ(v.error().Message(),
              "invalid character '\\x01' in string literal");
    // A quote ends the string where it stands; what follows is trailing.
    auto q = ParseJson("[\"" + head + "\",\"" + tail + "\"]");
    ASSERT_TRUE(q.has_value()) << at;
    ASSERT_EQ(q->elements().size(), 2u);
    EXPECT_EQ(q->elements()[0].text(), head);
    EXPECT_EQ(q->elements()[1].text(), tail);
  }
}

TEST(JsonReaderTest, SyntaxErrorsAndEnds) {
  // The two error columns exist because running out of input is reported differently in stream
  // mode. A null stream_err means both modes give the buffer_err text, as for errors about a
  // character that is present.
  struct Case {
    std::string in;
    const char* buffer_err;
    const char* stream_err;
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {R"({"a":)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"a":1)", "unexpected end of JSON input", "unexpected EOF"},
      {"\v{}", R"(invalid character '\v' looking for beginning of value)",
       nullptr},
      {R"({"n":01})", "invalid character '1' after object key:value pair",
       nullptr},
      {"{\"a\":\"x\ny\"}", R"(invalid character '\n' in string literal)",
       nullptr},
      {R"({"a":1}x)", "invalid character 'x' after top-level value", nullptr},
      {R"({"a":1} 5)", "invalid character '5' after top-level value", nullptr},
      {R"({"a":1} })", "invalid character '}' after top-level value", nullptr},
      // The character is shown as Go's %q of a rune: a byte from 0x80 as the
      // Latin-1 character of that value, escaped when not printable.
      {"'", R"(invalid character '\'' looking for beginning of value)",
       nullptr},
      {"\xc3", "invalid character '\xc3\x83' looking for beginning of value",
       nullptr},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)",
       nullptr},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.buffer_err) << c.in;
    // Stream mode separates input that ends before a value starts ("EOF") from input that ends
    // inside one ("unexpected EOF"). The default mode words both the same way.
    auto s = ParseJson(c.in, {.stream = true});
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Message(), c.stream_err ? c.stream_err : c.buffer_err)
        << c.in;
  }
  // Callers may branch on these sentinels rather than on text, so their identity is checked apart
  // from the message.
  EXPECT_TRUE(Is(ParseJson("", {.stream = true}).error(), kEOF));
  EXPECT_TRUE(Is(ParseJson("[1", {.stream = true}).error(), kErrUnexpectedEOF));
  // Trailing whitespace is fine.
  EXPECT_TRUE(ParseJson("{\"a\":1}  \n\t", {.stream = true}).has_value());
  // Depth: 10000 levels pass, 10001 fail.
  EXPECT_TRUE(ParseJson(std::string(10000, '[') + std::string(10000, ']')));
  // The brackets balance, so depth is the sole reason to refuse. The error names '[', which shows
  // that the limit trips on the way in.
  auto deep = ParseJson(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "invalid character '[' exceeded max depth");
}

TEST(JsonReaderTest, SizeCap) {
  std::string in = R"({"name":"abc"})";  // 14 bytes
  EXPECT_EQ(Decode(in, {.max_bytes = 14}).name, "abc");
  Rec r;
  // A cap of 13 loses just the closing brace, so the message reads like ordinary truncation. Code
  // that needs to tell an oversized body from a short one must test for kErrJsonTooLarge. The
  // member "name":"abc" lies wholly within the 13 bytes, yet r.name must stay unset.
  Error err = DecodeJson(in, &r, {.max_bytes = 13});
  EXPECT_EQ(err.Message(), "unexpected end of JSON input");
  EXPECT_TRUE(Is(err, kErrJsonTooLarge));
  err = DecodeJson(in, &r, {.max_bytes = 13, .stream = true});
  EXPECT_EQ(err.Message(), "unexpected EOF");
  EXPECT_TRUE(Is(err, kErrJsonTooLarge));
  EXPECT_EQ(r.name, "default");  // nothing was bound
}

TEST(JsonReaderTest, NumbersKeepTheirText) {
  // Each of these would lose something as a double or an integer: the trailing zero of 1.50, the
  // sign of -0, the low digits of the 20-digit number, or the whole value of 1e400.
  auto v = ParseJson(R"([1.50,-0,12345678901234567890,1e400,0.1e-400,-5])");
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> texts;
  for (const auto& e : v->elements()) texts.push_back(e.text());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"1.50", "-0", "12345678901234567890",
                                      "1e400", "0.1e-400", "-5"}));
  // Written back verbatim.
  EXPECT_EQ(MarshalJson(*v).value(),
            R"([1.50,-0,12345678901234567890,1e400,0.1e-400,-5])");
}

// Integers are judged by their text as well as their value. 1.0 and 1e3 are refused although both
// are whole numbers, and -0 suits a signed field but not an unsigned one. Each limit is paired
// with its neighbour, such as 255 accepted and 256 refused for uint8.
TEST(JsonReaderTest, IntegerRanges) {
  struct Case {
    std::string in;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {R"({"n":-9223372036854775808})", nullptr},
      {R"({"n":9223372036854775807})", nullptr},
      {R"({"n":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct "
       "field n of type int64"},
      {R"({"n":-0})", nullptr},
      {R"({"n":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field n of type "
       "int64"},
      {R"({"n":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field n of type "
       "int64"},
      {R"({"n":"5"})",
       "json: cannot unmarshal string into Go struct field n of type int64"},
      {R"({"u":18446744073709551615})", nullptr},
      {R"({"u":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct "
       "field u of type uint64"},
      {R"({"u":-1})",
       "json: cannot unmarshal number -1 into Go struct field u of type "
       "uint64"},
      {R"({"u":-0})",
       "json: cannot unmarshal number -0 into Go struct field u of type "
       "uint64"},
      {R"({"u8":255})", nullptr},
      {R"({"u8":256})",
       "json: cannot unmarshal number 256 into Go struct field u8 of type "
       "uint8"},
      {R"({"i32":-2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field i32 of "
       "type int32"},
      {R"({"s":{"x":true}})",
       "json: cannot unmarshal bool into Go struct field s.x of type int64"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = DecodeJson(c.in, &r);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << c.in << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.in;
    }
  }
  // The table proves acceptance only; these two check that the extreme values arrive without
  // wrapping or losing precision.
  EXPECT_EQ(Decode(R"({"u":18446744073709551615})").u, UINT64_MAX);
  EXPECT_EQ(Decode(R"({"n":-9223372036854775808})").n, INT64_MIN);
  // With no enclosing field, the message says "Go value" instead of naming a struct field.
  int64_t top = 0;
  EXPECT_EQ(DecodeJson("1.5", &top).Message(),
            "json: cannot unmarshal number 1.5 into Go value of type int64");
}

TEST(JsonReaderTest, Floats) {
  EXPECT_EQ(Decode(R"({"f":12.5})").f, 12.5);
  EXPECT_EQ(Decode(R"({"f":1e3})").f, 1000);
  // The smallest positive double, so a reader that flushed subnormals to zero would fail here.
  EXPECT_EQ(Decode(R"({"f":5e-324})").f, 5e-324);
  EXPECT_EQ(Decode(R"({"f":1e-400})").f, 0);  // underflow is not an error
  EXPECT_EQ(DecodeErr(R"({"f":1e400})"),
            "json: cannot unmarshal number 1e400 into Go struct field f of "
            "type float64");
  // Range is checked against the target type: 1e39 fits a double but exceeds the float maximum of
  // about 3.4e38.
  float f32 = 0;
  EXPECT_TRUE(DecodeJson("1e38", &f32).ok());
  EXPECT_FALSE(DecodeJson("1e39", &f32).ok());
}

TEST(JsonReaderTest, MemberNameMatching) {
  EXPECT_EQ(Decode(R"({"NAME":"a"})").name, "a");
  EXPECT_EQ(Decode(R"({"\u212aname":"k"})").kname, "k");
  EXPECT_EQ(Decode("{\"KNAME\":\"k\"}").kname, "k");
  EXPECT_EQ(Decode("{\"pATH\":\"p\"}").path, "p");
  EXPECT_EQ(Decode(R"({"\u017f":{"x":4}})").s.x, 4);  // LONG S is "s"
  EXPECT_EQ(Decode("{\"\xc5\xbf\":{\"x\":4}}").s.x, 4);
  EXPECT_EQ(Decode(R"({"\u212a":1})").n, 7);  // no field "k"
  EXPECT_EQ(Decode(R"({"p\u0061th":"p"})").path, "p");
  // Last one wins across exact and folded spellings.
  EXPECT_EQ(Decode(R"({"Kname":"k1","kname":"k2"})").kname, "k2");
  EXPECT_EQ(Decode(R"({"kname":"k2","Kname":"k1"})").kname, "k1");
  // A strict record passes a folded name.
  EXPECT_EQ(Decode(R"({"Path":"/x"})", {.strict = true}).path, "/x");
  // Exact mode ignores (or, strict, refuses) folded names.
  EXPECT_EQ(Decode(R"({"Path":"/x"})", {.exact_keys = true}).path, "");
  EXPECT_EQ(DecodeErr(R"({"Path":"/x"})", {.strict = true, .exact_keys = true}),
            R"(json: unknown field "Path")");
  // Map keys are never folded.
  Rec r = Decode(R"({"m":{"a":1,"A":2}})");
  EXPECT_EQ(r.m, (std::map<std::string, int>{{"A", 2}, {"a", 1}}));
  // The Kelvin sign takes three bytes and k takes one, so equal names may differ in byte length.
  // Matching still has to consume both sides fully, which is why "kk" fails.
  EXPECT_TRUE(JsonNameFoldEqual("\xe2\x84\xaa", "k"));
  EXPECT_FALSE(JsonNameFoldEqual("\xe2\x84\xaa", "kk"));
  EXPECT_FALSE(JsonNameFoldEqual("\xc3\xa9", "\xc3\x89"));  // é, É: not ASCII
}

TEST(JsonReaderTest, UnknownFields) {
  EXPECT_EQ(Decode(R"({"zz":1,"name":"a"})").name, "a");
  EXPECT_EQ(DecodeErr(R"({"name":"a","zz":1})", {.strict = true}),
            R"(json: unknown field "zz")");
  // Strictness reaches nested records; the name is quoted Go's way.
  EXPECT_EQ(DecodeErr(R"({"s":{"x":1,"q\n":2}})", {.strict = true}),
            R"(json: unknown field "q\n")");
  // The bad byte is repaired before the name is reported, so the message itself is valid UTF-8.
  EXPECT_EQ(DecodeErr("{\"\xff\":1}", {.strict = true}),
            R"(json: unknown field "�")");
}

TEST(JsonReaderTest, RepeatsNullsAndMerging) {
  Rec r = Decode(
      R"({"l":[1,2],"l":[3],"s":{"x":1},"s":{"y":2},)"
      R"("m":{"a":1},"m":{"b":2},"ms":{"k":{"x":1}},"ms":{"k":{"y":2}}})");
  // Repeated keys act by type: a list is replaced, giving {3}, while a record or a map keeps what
  // the earlier occurrence stored and adds to it.
  EXPECT_EQ(r.l, (std::vector<int>{3}));
  EXPECT_EQ(r.s.x, 1);
  EXPECT_EQ(r.s.y, 2);
  EXPECT_EQ(r.m, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // A map element is replaced, not merged.
  EXPECT_EQ(r.ms.at("k").x, 0);
  EXPECT_EQ(r.ms.at("k").y, 2);

  // null: scalars and records keep their values; lists, maps, optionals
  // become nil.
  r = Decode(R"({"name":null,"n":null,"s":null,"b":null,"l":null,)"
             R"("ol":null,"os":null,"m":null})");
  EXPECT_EQ(r.name, "default");
  EXPECT_EQ(r.n, 7);
  r = Decode(R"({"ol":[1],"os":{"x":3},"l":[1]})");
  EXPECT_EQ(r.ol, std::vector<int>{1});
  ASSERT_TRUE(r.os.has_value());
  EXPECT_EQ(r.os->x, 3);
  // Starts from a copy that already holds values; decoding null into a fresh record would pass
  // even if null did nothing.
  Rec r2 = r;
  ASSERT_TRUE(DecodeJson(R"({"ol":null,"os":null,"l":null})", &r2).ok());
  EXPECT_FALSE(r2.ol.has_value());
  EXPECT_FALSE(r2.os.has_value());
  EXPECT_TRUE(r2.l.empty());
  // An optional record present twice merges.
  r = Decode(R"({"os":{"x":1},"os":{"y":2}})");
  EXPECT_EQ(r.os->x, 1);
  EXPECT_EQ(r.os->y, 2);
  // Empty list versus missing.
  r = Decode(R"({"ol":[]})");
  ASSERT_TRUE(r.ol.has_value());
  EXPECT_TRUE(r.ol->empty());
}

TEST(JsonReaderTest, WrongTypes) {
  EXPECT_EQ(DecodeErr(R"({"name":5})"),
            "json: cannot unmarshal number into Go struct field name of type "
            "string");
  // The type named is the whole list, []int32, because the object stands where the list should be.
  // Records are named plainly as "struct".
  EXPECT_EQ(DecodeErr(R"({"l":{}})"),
            "json: cannot unmarshal object into Go struct field l of type "
            "[]int32");
  EXPECT_EQ(
      DecodeErr(R"({"s":[]})"),
      "json: cannot unmarshal array into Go struct field s of type struct");
  EXPECT_EQ(DecodeErr(R"([1])"),
            "json: cannot unmarshal array into Go value of type struct");
  EXPECT_EQ(
      DecodeErr(R"({"b":"true"})"),
      "json: cannot unmarshal string into Go struct field b of type bool");
}

TEST(JsonReaderTest, BytesArraysAndQuoted) {
  // AAH/ is the 6-bit values 0, 0, 7, 63, which regroup into the bytes 00 01 FF.
  EXPECT_EQ(Decode(R"({"bytes":"AAH/"})").bytes,
            (std::vector<uint8_t>{0, 1, 0xff}));
  // Line breaks inside the base64 text are skipped once the JSON escapes have been decoded. Other
  // whitespace is not, as the "Y Q==" case below shows.
  EXPECT_EQ(Decode(R"({"bytes":"AA\nH/\r\n"})").bytes,
            (std::vector<uint8_t>{0, 1, 0xff}));
  EXPECT_EQ(Decode(R"({"bytes":"YQ=="})").bytes, (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(Decode(R"({"bytes":""})").bytes, (std::vector<uint8_t>{}));
  // Padding is mandatory and must come last. The expected offset counts bytes of the base64 text,
  // not of the JSON document: in YQ==YQ== it is 4, the first byte after the padding.
  struct Bad {
    const char* b64;
    const char* err;
  } bad[] = {
      {"AAH", "illegal base64 data at input byte 0"},
      {"YQ", "illegal base64 data at input byte 0"},
      {"YQ=", "illegal base64 data at input byte 3"},
      {"Y Q==", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(DecodeErr(std::string(R"({"bytes":")") + c.b64 + "\"}"), c.err)
        << c.b64;
  }
  // Length mismatches are not errors for a fixed array: missing elements read as zero and surplus
  // ones are dropped.
  EXPECT_EQ(Decode(R"({"arr":[1,2]})").arr, (std::array<uint8_t, 3>{1, 2, 0}));
  EXPECT_EQ(Decode(R"({"arr":[1,2,3,4,5]})").arr,
            (std::array<uint8_t, 3>{1, 2, 3}));
  // A bad element is reported with the element type uint8 but under the name of the array field.
  EXPECT_EQ(
      DecodeErr(R"({"arr":[1,256]})"),
      "json: cannot unmarshal number 256 into Go struct field arr of type "
      "uint8");

  EXPECT_EQ(Decode(R"({"q":"18446744073709551615"})").q, UINT64_MAX);
  EXPECT_EQ(DecodeErr(R"({"q":5})"),
            "json: invalid use of ,string struct tag, trying to unmarshal "
            "unquoted value into uint64");
  // Only the failure is pinned here, not its wording.
  EXPECT_FALSE(DecodeErr(R"({"q":"-5"})").empty());
  // Two kinds of failure have different messages. " 5" is not a number token because of the space,
  // so it counts as misuse of quoting; "1.0" is a valid number that merely doesn't fit an integer,
  // so it gets the usual type error.
  EXPECT_EQ(DecodeErr(R"({"q":" 5"})"),
            "json: invalid use of ,string struct tag, trying to unmarshal "
            "\" 5\" into uint64");
  EXPECT_EQ(DecodeErr(R"({"q":"1.0"})"),
            "json: cannot unmarshal number 1.0 into Go struct field q of type "
            "uint64");
  EXPECT_EQ(Decode(R"({"oq":"7"})").oq, 7u);
  EXPECT_FALSE(Decode(R"({"oq":null})").oq.has_value());
  EXPECT_EQ(Decode(R"({"q":null})").q, 0u);
}

TEST(JsonReaderTest, GenericValuesKeepNumberText) {
  Rec r = Decode(R"({"any":{"a":[1.50,true,null,"s"],"a":2}})");
  ASSERT_EQ(r.any.kind(), JsonValue::Kind::kObject);
  ASSERT_EQ(r.any.members().size(), 2u);  // document order, duplicates kept
  // Find returns the last of several members with the same name, in line with the last-one-wins
  // rule for records. The earlier array can still be reached by position through members().
  EXPECT_EQ(r.any.Find("a")->text(), "2");
  EXPECT_EQ(r.any.members()[0].value.elements()[0].text(), "1.50");
  EXPECT_EQ(MarshalJson(r.any).value(), R"({"a":[1.50,true,null,"s"],"a":2})");
}

// Covers what Rec lacks: a required key, integer map keys and a timestamp. The JSON names are
// camelCase, so they differ from the member names.
struct Req {
  int64_t schema_version = 0;
  std::vector<std::string> argv;
  std::map<std::string, bool> effects;
  std::map<int, std::string> by_num;
  base::Time at;
};
void ReadJson(JsonFields& f, Req& r) {
  // Required means that the key must appear, not that it must carry a value; the null case in the
  // test below passes.
  f.Field("schemaVersion", &r.schema_version, kJsonRequired);
  f.Field("argv", &r.argv);
  f.Field("effects", &r.effects);
  f.Field("byNum", &r.by_num);
  f.Field("at", &r.at);
}

TEST(JsonReaderTest, RequiredMapsAndTimes) {
  Req r;
  ASSERT_TRUE(
      DecodeJson(R"({"schemaVersion":1,"argv":["a","b"],)"
                 R"("effects":{"write":true},"byNum":{"-3":"x","10":"y"},)"
                 R"("at":"2024-05-01T10:00:00.12+02:00"})",
                 &r, {.strict = true})
          .ok());
  EXPECT_EQ(r.argv, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.effects.at("write"), true);
  // JSON object keys are strings, so the key text "-3" has to be parsed into the map's int key. A
  // key that doesn't parse, such as "x" below, is reported as a bad number.
  EXPECT_EQ(r.by_num.at(-3), "x");
  EXPECT_EQ(r.by_num.at(10), "y");
  // +02:00 is 2 * 3600 = 7200 seconds. The offset is kept rather than normalised to UTC, so the
  // original text can be written back.
  EXPECT_EQ(r.at.Offset(), 7200);
  EXPECT_EQ(MarshalJson(r.at).value(), R"("2024-05-01T10:00:00.12+02:00")");
  Req r2;
  EXPECT_EQ(DecodeJson(R"({"argv":[]})", &r2).Message(),
            R"(json: missing required field "schemaVersion")");
  EXPECT_TRUE(DecodeJson(R"({"schemaVersion":null})", &r2).ok());
  EXPECT_EQ(
      DecodeJson(R"({"schemaVersion":1,"byNum":{"x":"y"}})", &r2).Message(),
      "json: cannot unmarshal number x into Go struct field byNum of "
      "type int32");
  // The time type words its own error, so no field name appears in it.
  EXPECT_EQ(DecodeJson(R"({"schemaVersion":1,"at":5})", &r2).Message(),
            "Time.UnmarshalJSON: input is not a JSON string");
  // The date and time are plausible; the lowercase t and z are what gets refused.
  EXPECT_FALSE(
      DecodeJson(R"({"schemaVersion":1,"at":"2024-05-01t10:00:00z"})", &r2)
          .ok());
}

// Every prefix of a valid document is refused cleanly (no crash, no partial
// success), and a round trip through the writer is stable.
TEST(JsonReaderTest, TruncationAtEveryByteAndRoundTrip) {
  const std::string doc =
      R"({"name":"a\u003c\ud83d\ude00","n":-5,"l":[1,2],"s":{"x":1},)"
      R"("bytes":"AAH/","arr":[1,2,3],"q":"9","any":{"k":[1.50,null]}})";
  Rec full = Decode(doc, {.strict = true});
  // Stops short of doc.size(), because the full text is valid. The last byte closes the outer
  // object, so each shorter prefix is incomplete, including cuts inside an escape or between the
  // halves of a surrogate pair.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    Rec r;
    Error err = DecodeJson(doc.substr(0, cut), &r);
    EXPECT_EQ(err.Message(), "unexpected end of JSON input") << cut;
  }
  // Field s is not written, so it is absent from the expected text and isn't compared afterwards.
  std::string again = MarshalJsonWith([&](JsonWriter& w) {
                        w.BeginObject();
                        w.Field("name", full.name);
                        w.Field("n", full.n);
                        w.Field("l", full.l);
                        w.Field("bytes", full.bytes);
                        w.Field("arr", full.arr);
                        // Must be wrapped in JsonQuoted, since the binding for q refuses a bare
                        // number when the text is decoded again.
                        w.Field("q", JsonQuoted(full.q));
                        w.Field("any", full.any);
                        w.EndObject();
                      }).value();
  EXPECT_EQ(again, R"({"name":"a\u003c😀","n":-5,"l":[1,2],"bytes":"AAH/",)"
                   R"("arr":[1,2,3],"q":"9","any":{"k":[1.50,null]}})");
  Rec back = Decode(again, {.strict = true});
  EXPECT_EQ(back.name, full.name);
  EXPECT_EQ(back.bytes, full.bytes);
  EXPECT_EQ(back.any, full.any);
}

TEST(FirstJsonValueEnd, Table) {
  // want is the offset just past the first value, counting leading whitespace: in ' {"a":"}"} x'
  // the brace inside the string is ignored and the object ends at 10. Whatever follows is not
  // judged, so "true}" gives 4. Blank, unfinished or wrongly nested input gives nullopt.
  struct Case {
    std::string in;
    std::optional<std::size_t> want;
  } cases[] = {
      {"{}", 2},
      {" {\"a\":\"}\"} x", 10},
      {"[1,[2]]\n", 7},
      {"\"s\\\"\" ", 5},
      {"12 ", 2},
      {"{\"a\":", std::nullopt},
      {"  ", std::nullopt},
      {"true}", 4},
      {"1\"x\"", 1},
      {"-2.5e3,", 6},
      {"[\"]\"]", 5},
      {"{\"a\":[}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstJsonValueEnd(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
