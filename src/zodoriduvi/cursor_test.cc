/*
 * Pins the exact text of item ids, query hashes and page cursors, and the error each bad cursor
 * gives. Expected values are written out in full because these texts leave the program and come
 * back later, so a change of even one byte matters. Most cursor tests start from Sample, which is
 * encoded and decoded, damaged, or validated against a changed set of libraries.
 */
#include "zodoriduvi/cursor.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"

namespace zodoriduvi {
namespace {

TEST(GlobalItemID, TextForm) {
  EXPECT_EQ((GlobalItemID{"abc", 3, kItemCold, "12"}.String()),
            "YWJj:3:cold:MTI");
  // An empty local id still keeps its separator, so the text always has four parts.
  EXPECT_EQ((GlobalItemID{"abc", 3, kItemHot, ""}.String()), "YWJj:3:hot:");
  // Bytes that the standard alphabet would write as "+" and "/".
  EXPECT_EQ((GlobalItemID{"\xfb\xff", 0, kItemVirtual, "docs/a b"}.String()),
            "-_8:0:virtual:ZG9jcy9hIGI");
}

// The fixed hashes catch changes in member order or escaping that a comparison of two fresh hashes
// would miss.
TEST(QueryHash, Bytes) {
  EXPECT_EQ(QueryHash("multilib-page", {{"query", "abc"}}),
            "Wemi9__JgSdVpqqxhuEIjWHQdNgxrzqQvhUOx5ITnyY");
  EXPECT_EQ(QueryHash("t", {}), "4XLnNdQHe1Slg9u--rwOc6uCalCcqhq47RprzbdF7o4");
  // HTML-safe escapes and U+FFFD for invalid UTF-8; names in byte order.
  std::map<std::string, std::string> params;
  // b goes in before a on purpose: the hash must follow the sorted names, not the order of
  // insertion.
  params["b"] = "x";
  params["a"] = "<\xff";
  EXPECT_EQ(QueryHash("t", params),
            "eaY6kBhTfvzHxDWKAMZJPd37a5p2WwgiX2DHiw41qxs");
  // The type is hashed as well, so equal parameters of two query types do not share cursors.
  EXPECT_NE(QueryHash("u", params), QueryHash("t", params));
  EXPECT_EQ(QueryHash("t", params).size(), 43u);
}

// The first shard has neither a continuation nor the exhausted flag and covers the omitted
// members. The second has both, with characters that get escaped and a two-byte UTF-8 letter that
// does not.
PageCursor Sample() {
  PageCursor c;
  c.query_hash = QueryHash("multilib-page", {{"query", "abc"}});
  c.sort = "name_asc";
  c.libraries = {"A", "B"};
  c.shards = {{"A", 4, "", false}, {"B", 9, "k<&>\xc3\xa9", true}};
  return c;
}

TEST(PageCursor, RoundTripAndWireForm) {
  PageCursor c = Sample();
  auto text = EncodePageCursor(c);
  ASSERT_TRUE(text.has_value());
  // None of the characters that differ between the padded standard form and the URL form may
  // appear.
  EXPECT_EQ(text->find_first_of("=+/"), std::string::npos);
  auto json = base::Base64RawURLDecode(*text);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      "{\"queryHash\":\"" + c.query_hash +
          "\",\"sort\":\"name_asc\",\"libraries\":[\"A\",\"B\"],\"shards\":["
          "{\"libraryId\":\"A\",\"generation\":4},"
          "{\"libraryId\":\"B\",\"generation\":9,\"cursor\":"
          "\"k\\u003c\\u0026\\u003e\xc3\xa9\",\"exhausted\":true}]}");
  auto back = DecodePageCursor(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);

  // A default cursor has to survive too: its empty lists travel as null and come back as empty
  // vectors.
  PageCursor empty;
  auto t2 = EncodePageCursor(empty);
  EXPECT_EQ(*base::Base64RawURLDecode(*t2),
            R"({"queryHash":"","sort":"","libraries":null,"shards":null})");
  EXPECT_EQ(*DecodePageCursor(*t2), empty);
}

TEST(PageCursor, DecodeRefusesBadForms) {
  auto empty = DecodePageCursor("");
  ASSERT_FALSE(empty.has_value());
  // An empty text gives the sentinel itself, without the colon and detail that the other failures
  // add.
  EXPECT_EQ(empty.error().Message(), "bad page cursor");
  EXPECT_EQ(empty.error(), kErrBadPageCursor);

  // A valid text with one "=" added is the first case below, which shows that padding alone is
  // enough to be refused.
  std::string good = *EncodePageCursor(Sample());
  struct Case {
    std::string text;
    std::string prefix;
  } cases[] = {
      {good + "=", "bad page cursor: base64 decode: "},
      {"e30=", "bad page cursor: base64 decode: "},  // "{}" padded
      {"ab+/", "bad page cursor: base64 decode: "},  // standard alphabet
      {base::Base64RawURLEncode("{\"sort\":1}"),
       "bad page cursor: json decode: "},
      {base::Base64RawURLEncode("{} x"), "bad page cursor: json decode: "},
      {base::Base64RawURLEncode("[1]"), "bad page cursor: json decode: "},
      {base::Base64RawURLEncode(R"({"shards":[{"generation":-1}]})"),
       "bad page cursor: json decode: "},
      {base::Base64RawURLEncode("{\"queryHash\":\"h\""),
       "bad page cursor: json decode: "},
  };
  // Only the prefix is compared, since the rest of the message comes from the base64 or JSON
  // decoder. Each error must still wrap the sentinel.
  for (const auto& c : cases) {
    auto r = DecodePageCursor(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix))
        << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), kErrBadPageCursor));
  }
  // Members the record does not declare are ignored.
  auto extra = DecodePageCursor(
      "eyJxdWVyeUhhc2giOiJoIiwic29ydCI6Im5hbWVfYXNjIiwibGlicmFyaWVzIjpbIkEiXSwi"
      "c2hhcmRzIjpbeyJsaWJyYXJ5SWQiOiJBIiwiZ2VuZXJhdGlvbiI6MX1dLCJleHRyYSI6NX"
      "0");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->shards.at(0).generation, 1u);
}

TEST(PageCursor, Validate) {
  PageCursor c = Sample();
  const std::string hash = c.query_hash;
  // These leave cursor and exhausted at their defaults although shard B of the sample sets them,
  // so the passing check below shows that neither is compared.
  std::vector<ShardCursor> now = {{"A", 4}, {"B", 9}};
  EXPECT_FALSE(ValidatePageCursor(hash, "name_asc", now, c));

  // A case either changes what the caller expects (hash, sort, current) or damages the cursor
  // through `edit`; a null `edit` leaves the cursor as it is.
  struct Case {
    std::string hash, sort;
    std::vector<ShardCursor> current;
    std::function<void(PageCursor&)> edit;
    std::string want;
  } cases[] = {
      {"other", "name_asc", now, nullptr,
       "bad page cursor: query hash mismatch"},
      {hash, "size_desc", now, nullptr, "bad page cursor: sort mismatch"},
      {hash,
       "name_asc",
       {{"A", 4}},
       nullptr,
       "bad page cursor: selected library count mismatch"},
      {hash, "name_asc", now, [](PageCursor& p) { p.shards.pop_back(); },
       "bad page cursor: shard count mismatch"},
      {hash,
       "name_asc",
       {{"B", 9}, {"A", 4}},
       nullptr,
       "bad page cursor: selected library mismatch"},
      {hash, "name_asc", now,
       [](PageCursor& p) { p.shards[1].library_id = "C"; },
       "bad page cursor: shard library mismatch"},
      {hash,
       "name_asc",
       {{"A", 4}, {"B", 10}},
       nullptr,
       "stale page cursor: generation mismatch"},
      // A library mismatch after a stale generation is still bad.
      {hash,
       "name_asc",
       {{"A", 5}, {"C", 9}},
       nullptr,
       "bad page cursor: selected library mismatch"},
  };
  for (const auto& tc : cases) {
    // A fresh copy for each case, so one edit cannot leak into the next.
    PageCursor p = c;
    // A std::function made from nullptr is empty and would throw if called.
    if (tc.edit) tc.edit(p);
    base::Error err = ValidatePageCursor(tc.hash, tc.sort, tc.current, p);
    EXPECT_EQ(err.Message(), tc.want);
    bool stale = tc.want.starts_with("stale");
    EXPECT_TRUE(base::Is(err, stale ? kErrStalePageCursor : kErrBadPageCursor));
    // The two kinds must exclude each other: a stale error may not also count as bad, or callers
    // could not report them apart.
    EXPECT_EQ(base::Is(err, kErrBadPageCursor), !stale);
    EXPECT_EQ(base::CategoryOf(err), base::Category::kInvalidArgument);
  }
}

}  // namespace
}  // namespace zodoriduvi
