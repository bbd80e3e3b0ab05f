/*
 * Exercises how a repository's identity marker is read, created, repaired and checked against a
 * second copy, using a real store in a temporary directory. Tests plant raw marker text with Put,
 * call ReadRepositoryIdentity or EnsureRepositoryIdentity, then look at the returned identity and
 * at the stored bytes through Has and Get. Reading must leave the store as it is, while ensuring
 * may write. Error texts are compared word for word, so changing a message breaks a test here. The
 * last test stands apart and checks which source directories may not overlap the repository.
 */
#include "reduvoduvi/application/identity.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::application {
namespace {

constexpr char kMain[] = ".reduvoduvi/identity.json";
constexpr char kRecovery[] = ".reduvoduvi-recovery/identity.json";

class IdentityTest : public ::testing::Test {
 protected:
  // A failed assertion here returns before store_ is set, so the helpers below depend on SetUp
  // having succeeded.
  void SetUp() override {
    auto d = base::MkdirTemp("", "identity-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }

  // Writes the text as given, with no validation, so a test can plant broken markers. A
  // base::Error is true on failure, hence ASSERT_FALSE for success.
  void Put(const char* name, const std::string& text) {
    format::BytesReader r(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_FALSE(store_->PutNamed(ctx_, name, r));
  }
  // Builds compact JSON without escaping, so the arguments must not contain quotes or backslashes.
  std::string Marker(const std::string& repo, const std::string& key,
                     int64_t created = 5) {
    return "{\"formatVersion\":1,\"kind\":\"quillora.reduvoduvi.repository\","
           "\"repoID\":\"" +
           repo + "\",\"objectIDKey\":\"" + key +
           "\",\"createdAtUnixNano\":" + std::to_string(created) + "}";
  }
  // A failed lookup also counts as absent.
  bool Has(const char* name) {
    auto r = store_->ExistsNamed(ctx_, name);
    return r && *r;
  }
  // Gives "" both for a missing object and for one that cannot be read.
  std::string Get(const char* name) {
    auto rc = store_->GetNamed(ctx_, name);
    if (!rc) return "";
    auto b = format::ReadAll(**rc);
    base::IgnoreError((*rc)->Close());
    return b ? std::string(b->begin(), b->end()) : "";
  }

  base::Context ctx_;
  std::string tmp_;
  std::shared_ptr<blobstore::LocalStore> store_;
};

TEST_F(IdentityTest, RecoveryCopyAloneIsReadAndRepairedOnlyByEnsure) {
  Put(kRecovery, Marker("r1", "k1"));
  auto id = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->repo_id, "r1");
  EXPECT_FALSE(Has(kMain));
  // The requested "x" must lose to the "r1" held by the recovery copy; the call then restores the
  // main copy.
  auto ensured = EnsureRepositoryIdentity(ctx_, store_.get(), {.repo_id = "x"});
  ASSERT_TRUE(ensured.has_value());
  EXPECT_EQ(ensured->repo_id, "r1");
  ASSERT_TRUE(Has(kMain));
  // Marker writes no space after the colon, so finding one shows that the repaired copy was
  // encoded anew and not copied byte for byte.
  EXPECT_NE(Get(kMain).find("\"repoID\": \"r1\""), std::string::npos);
  auto again = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->object_id_key, "k1");
}

TEST_F(IdentityTest, CopiesMustAgree) {
  // Creation times 1 and 2 do not count as a disagreement; the main copy's value, 1, is the one
  // returned.
  Put(kMain, Marker("r1", "k1", 1));
  Put(kRecovery, Marker("r1", "k1", 2));
  auto id = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->created_at_unix_nano, 1);

  // Swaps in an empty repository within the same test. The old directory is removed first because
  // SetUp overwrites tmp_, and the fixture's own TearDown later removes the second one.
  IdentityTest::TearDown();
  IdentityTest::SetUp();
  Put(kMain, Marker("r1", "k1"));
  Put(kRecovery, Marker("r1", "k2"));
  // A configured key cannot settle the conflict: none, the main copy's and the recovery copy's all
  // give the same error.
  for (const char* key : {"", "k1", "k2"}) {
    auto e =
        EnsureRepositoryIdentity(ctx_, store_.get(), {.object_id_key = key});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(),
              "reduvoduvi application: repository identity mismatch");
  }
}

TEST_F(IdentityTest, BrokenCopyIsAnErrorNotMissing) {
  Put(kMain, "not json");
  auto id = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Message().starts_with(
      "reduvoduvi application: read repository identity: "))
      << id.error().Message();
  // An unreadable marker must not pass for a new repository, or ensuring would write a fresh
  // identity over an existing one. The absent recovery copy shows nothing was written.
  auto e = EnsureRepositoryIdentity(ctx_, store_.get(), {.repo_id = "r"});
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(Has(kRecovery));
  // A copy that decodes but fails validation gives the validation text.
  IdentityTest::TearDown();
  IdentityTest::SetUp();
  Put(kMain, "{\"formatVersion\":2}");
  auto v = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(),
            "unsupported repository identity format version 2 (supported 1)");
}

TEST_F(IdentityTest, ExistingMarkerWinsAndKeyIsComparedExactly) {
  Put(kMain, Marker("r1", "key"));
  Put(kRecovery, Marker("r1", "key"));
  auto e = EnsureRepositoryIdentity(ctx_, store_.get(), {.repo_id = "other"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->repo_id, "r1");
  // The stored "key" and the configured " key " differ, because the configured value is not
  // trimmed before it is compared with an existing marker.
  auto d =
      EnsureRepositoryIdentity(ctx_, store_.get(), {.object_id_key = " key "});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(),
            "reduvoduvi application: configured object id key differs from "
            "repository identity");
}

TEST_F(IdentityTest, NewRepository) {
  auto none = ReadRepositoryIdentity(ctx_, store_.get());
  ASSERT_FALSE(none.has_value());
  // A missing marker keeps the store's own not-found error, so callers can tell it from a damaged
  // one.
  EXPECT_TRUE(none.error() == blobstore::kErrObjectNotFound);
  auto blank = EnsureRepositoryIdentity(ctx_, store_.get(), {.repo_id = " "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(),
            "reduvoduvi application: repo id is required for an empty "
            "repository");
  // The repo ID is trimmed before it is stored, and the injected clock makes the creation time
  // exactly 42.
  auto e = EnsureRepositoryIdentity(
      ctx_, store_.get(), {.repo_id = " r1 ", .now = [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::nanoseconds(42));
                           }});
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->repo_id, "r1");
  // No key was configured, so one is generated; the test knows just its length and splices the
  // value into the expected text below.
  EXPECT_EQ(e->object_id_key.size(), 43u);
  EXPECT_EQ(e->created_at_unix_nano, 42);
  // Two absent copies would also compare equal, as "", which the exact text below rules out.
  EXPECT_EQ(Get(kMain), Get(kRecovery));
  EXPECT_EQ(Get(kMain),
            "{\n  \"formatVersion\": 1,\n  \"kind\": "
            "\"quillora.reduvoduvi.repository\",\n  \"repoID\": \"r1\",\n  "
            "\"objectIDKey\": \"" +
                e->object_id_key + "\",\n  \"createdAtUnixNano\": 42\n}\n");
}

TEST_F(IdentityTest, ConfiguredKeyIsTrimmedForANewMarker) {
  auto e = EnsureRepositoryIdentity(ctx_, store_.get(),
                                    {.repo_id = "r", .object_id_key = " k "});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->object_id_key, "k");
  // The first call stored "k", so repeating the same " k " now fails the exact comparison.
  auto again =
      EnsureRepositoryIdentity(ctx_, store_.get(), {.object_id_key = " k "});
  ASSERT_FALSE(again.has_value());
}

TEST_F(IdentityTest, MarkerlessRepositoryWithObjectsNeedsAdoptionKey) {
  std::vector<uint8_t> bytes = {'t'};
  // Any stored object makes the repository non-empty, which rules out treating it as new even
  // though it has no marker.
  auto ref = blobstore::NewObjectRef("tombstone", std::string_view("k"), bytes);
  ASSERT_TRUE(ref.has_value());
  ASSERT_FALSE(blobstore::PutBytes(ctx_, *store_, *ref, bytes));
  auto e = EnsureRepositoryIdentity(ctx_, store_.get(), {.repo_id = "r"});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(),
            "reduvoduvi application: object id key is required to adopt a "
            "markerless repository");
  // Adoption takes its key from a separate option, so a caller has to ask for it explicitly; the
  // key is trimmed like a new one.
  auto a = EnsureRepositoryIdentity(
      ctx_, store_.get(), {.repo_id = "r", .adopt_object_id_key = " ak "});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->object_id_key, "ak");
}

TEST(RequireDisjointSourceTest, Relations) {
  struct Case {
    const char* source;
    // The relation describes the repository as seen from the source: for source /srv/repo/data the
    // repository /srv/repo is the ancestor.
    const char* relation;  // "" for no error
  };
  const Case cases[] = {{"/srv/repo/data", "ancestor"},
                        {"/srv/other", ""},
                        {"/srv", "descendant"},
                        {"/srv/repo", "same"}};
  for (const auto& c : cases) {
    base::Error err = RequireDisjointSource("/srv/repo", c.source, "");
    if (std::string(c.relation).empty()) {
      EXPECT_FALSE(err) << c.source;
      continue;
    }
    ASSERT_TRUE(err) << c.source;
    EXPECT_EQ(
        err.Message(),
        std::string("reduvoduvi: unsafe repository layout: ") + c.relation);
    // The error must answer both to the sentinel and to its typed form, which carries the report.
    EXPECT_TRUE(base::Is(err, layoutguard::kErrUnsafeRepositoryLayout));
    const auto* u = base::As<layoutguard::UnsafeLayoutError>(err);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->report().layout_status, "unsafe");
    // An overlap forbids writing but leaves reading allowed.
    EXPECT_TRUE(u->report().read_allowed);
    EXPECT_FALSE(u->report().write_allowed);
    ASSERT_EQ(u->report().conflicts.size(), 1u);
    EXPECT_EQ(u->report().conflicts[0].path, c.source);
    EXPECT_EQ(u->report().conflicts[0].relation, c.relation);
  }
}

}  // namespace
}  // namespace reduvoduvi::application
