/*
 * Checks the identity marker from its exact encoded text through lenient decoding and validation
 * to the rules for keeping two copies, on plain files and through a LocalStore. The fixture makes
 * a new temporary root for each test, so nothing written by one is seen by another. States that
 * WriteIdentity would refuse or never produce, such as broken JSON or disagreeing copies, are
 * planted straight on disk with Write.
 */
#include "reduvoduvi/repositorymarker/marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/oserror.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::repositorymarker {
namespace {

namespace fs = std::filesystem;

// The key holds "<&>" so that encoding has to escape something. Tests change one field of a fresh
// value to get a variant.
Identity Valid() {
  return {1, kIdentityKind, "repo-1", "key<&>", 1700000000000000000};
}

// Goes around the store and its write-once check, so it can replace a copy that already exists.
// The parents are made first because a fresh root has no marker directories.
void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class MarkerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    root_ = dir_->path();
  }
  std::optional<base::TempDir> dir_;
  std::string root_;
  base::Context ctx_;
};

TEST_F(MarkerTest, FileForm) {
  auto text = EncodeIdentity(Valid());
  ASSERT_TRUE(text.has_value());
  // The whole text is pinned because rewriting a marker succeeds only on identical bytes: a change
  // of order, indent or final newline would turn a repeated write into a conflict.
  EXPECT_EQ(*text,
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"kind\": \"quillora.reduvoduvi.repository\",\n"
            "  \"repoID\": \"repo-1\",\n"
            "  \"objectIDKey\": \"key\\u003c\\u0026\\u003e\",\n"
            "  \"createdAtUnixNano\": 1700000000000000000\n"
            "}\n");
  // The comparison covers every field, so the escapes must decode back to "<&>" and the creation
  // time must survive.
  EXPECT_EQ(*DecodeIdentity(*text), Valid());
  auto paths = IdentityPaths("/r/");
  EXPECT_EQ(paths[0], "/r/.reduvoduvi/identity.json");
  EXPECT_EQ(paths[1], "/r/.reduvoduvi-recovery/identity.json");
}

TEST_F(MarkerTest, Validation) {
  struct Case {
    const char* json;
    std::string want;  // "" = valid
  } cases[] = {
      {R"({"formatVersion":2,"kind":"quillora.reduvoduvi.repository","repoID":"r","objectIDKey":"k"})",
       "unsupported repository identity format version 2 (supported 1)"},
      {R"({"formatVersion":1,"kind":"Quillora.reduvoduvi.repository","repoID":"r","objectIDKey":"k"})",
       "invalid repository identity kind"},
      {R"({"formatVersion":1,"kind":"quillora.reduvoduvi.repository","repoID":"   ","objectIDKey":"k"})",
       "repository identity repo id is required"},
      {R"({"formatVersion":1,"kind":"quillora.reduvoduvi.repository","repoID":"r"})",
       "repository identity object id key is required"},
      {R"({"formatVersion":1,"kind":"quillora.reduvoduvi.repository","repoID":"r","objectIDKey":"k","extra":[1]})",
       ""},
      {R"({"formatVersion":1,"kind":"quillora.reduvoduvi.repository","repoID":"r","objectIDKey":"k"})",
       ""},
      {R"({"formatVersion":1,)", "read repository identity: *"},
      {R"({"formatVersion":"1"})", "read repository identity: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeIdentity(c.json);
    // A want ending in "*" matches only the part before it, since what follows is the decoder's
    // own wording. Both such cases fail while decoding, before validation: one is cut short, the
    // other has a string for a number.
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else if (c.want.ends_with("*")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(
          c.want.substr(0, c.want.size() - 1)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(MarkerTest, IsRepositoryRoot) {
  EXPECT_FALSE(*IsRepositoryRoot(root_));  // neither copy, no error
  auto missing = ReadIdentityFile(IdentityPaths(root_)[0]);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  Write(IdentityPaths(root_)[1], *EncodeIdentity(Valid()));
  EXPECT_TRUE(*IsRepositoryRoot(root_));  // recovery copy alone

  // The valid recovery copy is still in place, yet a broken main copy must give an error, not
  // true.
  Write(IdentityPaths(root_)[0], "{not json");
  auto bad = IsRepositoryRoot(root_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("read repository identity: "));
}

TEST_F(MarkerTest, NewObjectIDKey) {
  auto k = NewObjectIDKey();
  ASSERT_TRUE(k.has_value());
  // 32 bytes are 256 bits; at 6 bits a character that takes 42.7, so 43 without padding.
  EXPECT_EQ(k->size(), 43u);
  EXPECT_EQ(
      k->find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(*k, *NewObjectIDKey());
}

TEST_F(MarkerTest, WriteAndReadThroughStore) {
  blobstore::LocalStore store(root_);
  EXPECT_EQ(ReadIdentity(ctx_, store).error(), blobstore::kErrObjectNotFound);
  ASSERT_FALSE(WriteIdentity(ctx_, store, Valid()));
  ASSERT_FALSE(WriteIdentity(ctx_, store, Valid()));  // same bytes again
  EXPECT_TRUE(*IsRepositoryRoot(root_));
  EXPECT_EQ(*ReadIdentityFile(IdentityPaths(root_)[1]), Valid());

  Identity other = Valid();
  other.repo_id = "repo-2";
  EXPECT_TRUE(base::Is(WriteIdentity(ctx_, store, other),
                       blobstore::kErrObjectConflict));
  // An empty Identity has version 0, and the version is the first thing validated. Getting this
  // message, not a conflict with the stored copies, shows that validation comes before the write.
  EXPECT_TRUE(WriteIdentity(ctx_, store, Identity{})
                  .Message()
                  .starts_with("unsupported"));

  // A lost copy is written again from the survivor.
  fs::remove(IdentityPaths(root_)[0]);
  EXPECT_EQ(*ReadIdentity(ctx_, store), Valid());
  // The read above put the file back, so ReadIdentity may write to the store.
  EXPECT_TRUE(fs::exists(IdentityPaths(root_)[0]));
}

TEST_F(MarkerTest, CopiesMustAgree) {
  blobstore::LocalStore store(root_);
  Identity other = Valid();
  // Each copy is valid by itself, so only the comparison between them can fail.
  other.object_id_key = "another key";
  Write(IdentityPaths(root_)[0], *EncodeIdentity(Valid()));
  Write(IdentityPaths(root_)[1], *EncodeIdentity(other));
  EXPECT_EQ(ReadIdentity(ctx_, store).error().Message(),
            "repository identity copies disagree");
  // Creation time is not compared.
  other = Valid();
  other.created_at_unix_nano = 5;
  Write(IdentityPaths(root_)[1], *EncodeIdentity(other));
  EXPECT_TRUE(ReadIdentity(ctx_, store).has_value());
}

}  // namespace
}  // namespace reduvoduvi::repositorymarker
