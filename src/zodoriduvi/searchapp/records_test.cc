// JSON forms of the workspace records and the workspace error's coded
// convention.
#include "zodoriduvi/searchapp/records.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::searchapp {
namespace {

// A failed encoding is reported as a non-fatal failure and yields an empty string, so the caller's
// comparison fails too and the rest of the test still runs.
std::string Json(const auto& v) {
  base::Result<std::string> s = base::MarshalJson(v);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

TEST(LocationTest, PathAndOwnerForms) {
  Location path{.root_identity = "unix:1:2",
                .id = "path",
                .name = "media",
                .root = "/srv/media",
                .scope = "ab",
                .target = "local",
                .space_root = "/srv/media"};
  // The unset read_only is still written as false, while the empty mount scope and disk id leave
  // no key behind.
  EXPECT_EQ(Json(path),
            R"({"rootIdentity":"unix:1:2","id":"path","name":"media",)"
            R"("root":"/srv/media","scope":"ab","target":"local",)"
            R"("readOnly":false,"spaceRoot":"/srv/media"})");
  Location owner{.id = "quillora:x:L1",
                 .name = "n",
                 .root = "res",
                 .scope = "cd",
                 .target = "quillora:x",
                 .read_only = true};
  // With no root identity and no space root set, both keys disappear, so a reader must accept an
  // owner record without them.
  EXPECT_EQ(Json(owner),
            R"({"id":"quillora:x:L1","name":"n","root":"res","scope":"cd",)"
            R"("target":"quillora:x","readOnly":true})");
  Location back;
  // DecodeJson returns an error that tests false on success, which is why success is asserted with
  // ASSERT_FALSE.
  ASSERT_FALSE(base::DecodeJson(Json(path), &back));
  EXPECT_EQ(back, path);
}

TEST(WorkspaceErrorTest, CodedWithAndWithoutDetails) {
  base::Error plain = NewError("usage", "select one index");
  EXPECT_EQ(plain.Message(), "select one index");
  EXPECT_EQ(base::ErrorCode(plain), "usage");
  // An error made without details gives an empty map, and its JSON below has no "details" key at
  // all.
  EXPECT_TRUE(base::ErrorDetails(plain).empty());
  const auto* rep = base::As<WorkspaceError>(plain);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(Json(*rep), R"({"code":"usage","message":"select one index"})");

  base::Error detailed = NewError(
      "not_found", "location not found; rediscover and choose explicitly",
      {{"candidates", "[]"}, {"autoRetry", "false"}});
  EXPECT_EQ(base::ErrorDetails(detailed).at("autoRetry"), "false");
  // Detail values are JSON text and are embedded unquoted: "false" becomes the literal false and
  // "[]" an empty array. The keys come out sorted, autoRetry before candidates, although the
  // initializer lists them the other way round.
  EXPECT_EQ(Json(*base::As<WorkspaceError>(detailed)),
            R"({"code":"not_found","message":"location not found; )"
            R"(rediscover and choose explicitly","details":)"
            R"({"autoRetry":false,"candidates":[]}})");
  // The wrapped error is still found and keeps its code.
  EXPECT_EQ(base::ErrorCode(base::Wrap("bind", detailed)), "not_found");
}

TEST(RequestTest, OnlyGuardsWrittenWhenEmpty) {
  Request r{.location_id = "path", .expected_scope = "s"};
  EXPECT_EQ(Json(r), R"({"locationID":"path","expectedScope":"s"})");
  // An empty list encodes like an absent one, so the difference between the two does not survive
  // encoding.
  r.library_ids = std::vector<std::string>{};
  EXPECT_EQ(Json(r), R"({"locationID":"path","expectedScope":"s"})");
}

// Decoding does keep the difference: a missing key leaves the optional unset, while [] sets it to
// an empty vector. Session::Resolve depends on this, because an absent list keeps the libraries it
// found and an empty one selects none.
TEST(RequestTest, DecodeKeepsEmptyLibraryListApartFromAbsent) {
  Request absent;
  ASSERT_FALSE(base::DecodeJson(R"({"locationID":"a","expectedScope":"b"})",
                                &absent, {.strict = true}));
  EXPECT_FALSE(absent.library_ids.has_value());
  Request empty;
  ASSERT_FALSE(base::DecodeJson(
      R"({"locationID":"a","expectedScope":"b","libraryIDs":[]})", &empty,
      {.strict = true}));
  ASSERT_TRUE(empty.library_ids.has_value());
  EXPECT_TRUE(empty.library_ids->empty());

  Request full{.dir_id = "YS9i",
               .intent = "delete",
               .location_id = "library:1",
               .expected_scope = "s",
               .dir = "a",
               .library_ids = std::vector<std::string>{"1"},
               .source = "index",
               .mode = "contains",
               .query = "q",
               .extension = ".x",
               .limit = 5,
               .cursor = "c",
               .generations = {{"1", 4}},
               .expected_policy = "p",
               .name = "n",
               .no_ignore = true,
               .confirm_delete = true,
               .expected_revision = std::string(64, 'a')};
  // Comparing whole records after the round trip catches a field that is written under one key and
  // read under another, or dropped on either side.
  Request back;
  ASSERT_FALSE(base::DecodeJson(Json(full), &back, {.strict = true}));
  EXPECT_EQ(back, full);
}

}  // namespace
}  // namespace zodoriduvi::searchapp
