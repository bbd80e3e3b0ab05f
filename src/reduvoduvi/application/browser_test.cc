/*
 * Exercises source grouping and discovery, then the browser's paging, sessions and protected
 * reads, against a local store in a temporary directory. The fixture publishes small revisions
 * straight into that store and builds a Runtime over it with the same key and repository name, so
 * what Publish writes is what a Browser lists. Time comes from a clock that moves only when a test
 * moves it, which makes catalogue expiry and pin expiry exact; pin renewal is the one thing given
 * real time to run.
 */
#include "reduvoduvi/application/browser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/application/sources.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::application {
namespace {

using repository::testing::FixtureFile;
using repository::testing::FixtureOptions;
using repository::testing::WriteFixtureRevision;

constexpr int64_t kT0 = 1741064767250000000;  // 2025-03-04T05:06:07.25Z

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "browser-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
    Config cfg{
        .repo_id = "repo", .writer_client_id = "web", .object_id_key = key_};
    auto rt = Runtime::New({store_}, cfg);
    ASSERT_TRUE(rt.has_value());
    rt_ = *rt;
    // The lambda reads the fixture's clock on each call, so moving now_ also moves time for
    // browsers already built from a copy of opts_. It captures this, so no browser may outlive the
    // fixture.
    opts_.now = [this] { return now_; };
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }

  // Stores a revision with one file and returns its ID. A failed write is recorded as a test
  // failure and gives an empty ID, so the test runs on.
  std::string Publish(const std::string& source, int64_t created) {
    FixtureOptions o;
    o.object_id_key = key_;
    o.repo_id = "repo";
    o.source_id = source;
    o.created_at_unix_nano = created;
    auto r = WriteFixtureRevision(ctx_, *store_, o,
                                  {FixtureFile{.path = "f", .content = "x"}});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->revision_id : "";
  }
  // Browser holds a mutex and cannot be copied or moved, so it is returned as a temporary built
  // directly in the caller's variable. opts_ is copied here: a test that changes an option must do
  // so before this call.
  Browser Make() { return Browser(rt_, opts_); }

  base::Context ctx_;
  std::string tmp_;
  std::vector<uint8_t> key_ = {'k', 'e', 'y'};
  std::shared_ptr<blobstore::LocalStore> store_;
  std::shared_ptr<Runtime> rt_;
  Time now_ = Time(std::chrono::seconds(2000000000));
  BrowserOptions opts_;
};

TEST(GroupRevisionSourcesTest, OrderCountsAndConfidence) {
  // An empty kind leaves the descriptor absent altogether, rather than present with an empty kind.
  auto rev = [](std::string src, int64_t t, std::string id,
                std::string kind = "") {
    publish::ScannedRevision r;
    r.record.source_id = std::move(src);
    r.record.created_at_unix_nano = t;
    r.record.revision_id = std::move(id);
    if (!kind.empty()) {
      r.record.source_descriptor = format::SourceDescriptor{};
      r.record.source_descriptor->source_kind = kind;
    }
    return r;
  };
  EXPECT_TRUE(GroupRevisionSources({}).empty());
  // The newest revisions are A at 30, B at 25 and C at 7, which gives the expected group order.
  // The two revisions without a source ID form a single group, expected last.
  auto g = GroupRevisionSources({rev("A", 10, "a1", "dir"), rev("B", 25, "b1"),
                                 rev("A", 30, "a3"), rev("A", 20, "a2", "dir"),
                                 rev("", 5, "u1", "dir"), rev("", 6, "u2"),
                                 rev("C", 7, "c1"), rev("C", 7, "c2", "dir")});
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].source_id, "A");
  EXPECT_EQ(g[0].revision_count, 3);
  EXPECT_EQ(g[0].latest_revision.record.revision_id, "a3");
  EXPECT_EQ(g[0].confidence, "low");  // the newest has no kind
  EXPECT_EQ(g[1].source_id, "B");
  EXPECT_EQ(g[2].source_id, "C");
  // c1 and c2 tie at time 7 and c2 is the expected latest. It carries a kind, so the confidence is
  // high although c1 has none.
  EXPECT_EQ(g[2].latest_revision.record.revision_id, "c2");
  EXPECT_EQ(g[2].confidence, "high");
  EXPECT_TRUE(g[3].unidentified);
  EXPECT_EQ(g[3].revision_count, 2);
  EXPECT_EQ(g[3].confidence, "low");
}

// Answers with no revisions and the same cursor however often it is asked. Discovery has to notice
// that "same" was followed by "same" and stop with an error, or it would loop forever.
class StuckReader final : public RevisionPageReader {
 public:
  base::Result<publish::RevisionListPage> ListRevisionPage(
      const base::Context&, const RevisionListRequest&) const override {
    publish::RevisionListPage p;
    p.next_cursor = "same";
    return p;
  }
};

TEST(DiscoverRevisionSourcesTest, CursorMustAdvance) {
  auto r = DiscoverRevisionSources({}, StuckReader());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "source discovery cursor did not advance");
}

TEST_F(BrowserTest, EmptyRepository) {
  Browser b = Make();
  auto s = b.Sources(ctx_, "");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Json(), "{\"items\":[]}");
  auto r = b.Revisions(ctx_, std::nullopt, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Json(), "{\"items\":[]}");
  // With no revision to resolve, "latest" fails when the session is created, not at a later read.
  auto latest =
      NewBrowserSession(ctx_, rt_, std::nullopt, "latest", false, opts_);
  ASSERT_FALSE(latest.has_value());
  EXPECT_TRUE(base::Is(latest.error(), kErrBrowserNotFound));
}

TEST_F(BrowserTest, PagesCursorsAndGenerations) {
  // Revision i is created i nanoseconds after kT0, so s150 is the newest and s100 the oldest. 51
  // sources are one more than a page holds, which leaves s100 alone on the second page.
  for (int i = 0; i < 51; ++i) Publish("s" + std::to_string(100 + i), kT0 + i);
  Browser b = Make();
  auto p1 = b.Sources(ctx_, "");
  ASSERT_TRUE(p1.has_value());
  ASSERT_EQ(p1->items.size(), 50u);
  EXPECT_EQ(p1->items[0].source_id, "s150");
  // s150 was created at kT0 + 50 ns: .25 s plus 50 ns is .250000050, and the trailing zero is
  // trimmed.
  EXPECT_EQ(p1->items[0].latest_created_at, "2025-03-04T05:06:07.25000005Z");
  // The fields are generation, scope token and offset. They are views into p1->next_cursor, so p1
  // has to stay alive while f is used.
  std::vector<std::string_view> f = base::Split(p1->next_cursor, ":");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], ScopeToken("sources"));
  EXPECT_EQ(f[2], "50");
  auto p2 = b.Sources(ctx_, p1->next_cursor);
  ASSERT_TRUE(p2.has_value());
  ASSERT_EQ(p2->items.size(), 1u);
  EXPECT_TRUE(p2->next_cursor.empty());
  EXPECT_EQ(p2->items[0].source_id, "s100");
  EXPECT_EQ(p2->Json().find("nextCursor"), std::string::npos);
  // Offsets at and beyond the end; cursors of other lists and bad forms.
  std::string gen(f[0]), tok(f[1]);
  // Offset 51 equals the number of sources, so it is a valid position with nothing after it; 52 is
  // past the end and refused.
  auto at_end = b.Sources(ctx_, gen + ":" + tok + ":51");
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE(at_end->items.empty());
  std::string upper = tok;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (std::string bad : {gen + ":" + tok + ":52", gen + ":" + tok + ":50:1",
                          gen + ":" + tok + ":-1", gen + ":" + upper + ":0",
                          "zz:" + tok + ":0"}) {
    auto r = b.Sources(ctx_, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), kErrBrowserCursorExpired)) << bad;
  }
  auto wrong_list = b.Revisions(ctx_, std::nullopt, p1->next_cursor);
  EXPECT_TRUE(base::Is(wrong_list.error(), kErrBrowserCursorExpired));
  auto all = b.Revisions(ctx_, std::nullopt, "");
  ASSERT_TRUE(all.has_value());
  // This cursor's scope covers the revisions of all sources, so it cannot continue the list of
  // s101 alone.
  auto other_source = b.Revisions(ctx_, std::string("s101"), all->next_cursor);
  EXPECT_TRUE(base::Is(other_source.error(), kErrBrowserCursorExpired));
  // Both arguments are wrong here: the unknown source is reported ahead of the malformed cursor.
  auto unknown = b.Revisions(ctx_, std::string("nope"), "bad cursor");
  EXPECT_TRUE(base::Is(unknown.error(), kErrBrowserNotFound));
  auto one = b.Revisions(ctx_, std::string("s120"), "");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0].source_id, "s120");
  // A new revision: old cursors live until the next refresh.
  Publish("late", kT0 + 999);
  EXPECT_TRUE(b.Sources(ctx_, p1->next_cursor).has_value());
  // Exactly the default refresh_after: the age has only to reach 30 s, not exceed it. The reload
  // finds the late revision, so the generation in the old cursor no longer fits.
  now_ += std::chrono::seconds(30);
  auto stale = b.Sources(ctx_, p1->next_cursor);
  EXPECT_TRUE(base::Is(stale.error(), kErrBrowserCursorExpired));
}

TEST_F(BrowserTest, OpenRevisionChecksTheSourceAndSessionsResolve) {
  std::string a1 = Publish("A", kT0);
  std::string a2 = Publish("A", kT0 + 5);
  Browser b = Make();
  EXPECT_TRUE(b.OpenRevision(ctx_, std::string("A"), a1).has_value());
  // a1 exists, but under A; asking for it under B counts as not found.
  EXPECT_TRUE(base::Is(b.OpenRevision(ctx_, std::string("B"), a1).error(),
                       kErrBrowserNotFound));
  // a2 is 5 ns newer than a1, so it is what "latest" resolves to within A.
  auto latest =
      NewBrowserSession(ctx_, rt_, std::string("A"), "latest", true, opts_);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->mode, "snapshot");
  EXPECT_EQ(latest->revision_id, a2);
  EXPECT_EQ(latest->repo_id, "repo");
  auto source =
      NewBrowserSession(ctx_, rt_, std::string("A"), "", false, opts_);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->mode, "source");
  // A session for a source checks that the source exists even though no revision is asked for.
  auto bad_source =
      NewBrowserSession(ctx_, rt_, std::string("Z"), "", false, opts_);
  EXPECT_TRUE(base::Is(bad_source.error(), kErrBrowserNotFound));
  auto repo = NewBrowserSession(ctx_, rt_, std::nullopt, "", false, opts_);
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->mode, "repository");
}

TEST_F(BrowserTest, ProtectReadPinsRenewsAndReleasesOnce) {
  std::string id = Publish("A", kT0);
  // At 10 ms the sleep of 50 ms below leaves room for renewals; the default of 60 s would give
  // none.
  opts_.pin_renew_every = std::chrono::milliseconds(10);
  Browser b = Make();
  auto view = b.OpenRevision(ctx_, std::nullopt, id);
  ASSERT_TRUE(view.has_value());
  auto p = b.ProtectRead(ctx_, **view);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(p->ctx.Done());
  auto pins = publish::ListRestorePins(ctx_, *store_);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].purpose, "browser-read");
  EXPECT_EQ((*pins)[0].writer_client_id, "web");
  EXPECT_EQ((*pins)[0].object_refs->size(), 2u);
  // The default pin_lifetime of 120 s in nanoseconds, counted from the fixture's clock and not
  // from real time.
  EXPECT_EQ((*pins)[0].expires_at_unix_nano,
            publish::UnixNano(now_) + 120000000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->release();
  p->release();
  EXPECT_TRUE(p->ctx.Done());
  auto records = publish::ListRestorePinRecords(ctx_, *store_);
  ASSERT_TRUE(records.has_value());
  int released = 0;
  for (const auto& r : *records) released += r.state == "released";
  // One released record, despite the renewals and the second call to release.
  EXPECT_EQ(released, 1);
}

// A store whose capability report says it cannot store objects.
class ReadOnlyStore final : public blobstore::IterableBlobStore,
                            public blobstore::CapabilityProvider {
 public:
  explicit ReadOnlyStore(std::shared_ptr<blobstore::LocalStore> b)
      : b_(std::move(b)) {}
  base::Result<bool> Exists(const base::Context& c,
                            const blobstore::ObjectRef& r) override {
    return b_->Exists(c, r);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> Get(
      const base::Context& c, const blobstore::ObjectRef& r) override {
    return b_->Get(c, r);
  }
  // Put refuses as well, so a write that ignored the capability report would fail rather than
  // reach the shared store.
  base::Error Put(const base::Context&, const blobstore::ObjectRef&,
                  blobstore::Reader&) override {
    return base::NewError("write refused");
  }
  base::Result<std::vector<blobstore::ObjectRef>> List(
      const base::Context& c, std::string_view k) override {
    return b_->List(c, k);
  }
  blobstore::BackendCapabilities Capabilities() const override { return {}; }

 private:
  std::shared_ptr<blobstore::LocalStore> b_;
};

TEST_F(BrowserTest, UnwritableStoreServesUnprotected) {
  std::string id = Publish("A", kT0);
  // The view is used after the temporary Browser that opened it is gone. Both runtimes sit on the
  // same store, so it describes a revision that the read-only one holds too.
  auto view = Make().OpenRevision(ctx_, std::nullopt, id);
  ASSERT_TRUE(view.has_value());
  auto ro =
      Runtime::New({std::make_shared<ReadOnlyStore>(store_)}, rt_->config());
  ASSERT_TRUE(ro.has_value());
  Browser b(*ro, opts_);
  auto p = b.ProtectRead(ctx_, **view);
  ASSERT_TRUE(p.has_value());
  p->release();
  // Looks in the underlying writable store, where a pin would have appeared.
  auto pins = publish::ListRestorePins(ctx_, *store_);
  ASSERT_TRUE(pins.has_value());
  EXPECT_TRUE(pins->empty());
}

}  // namespace
}  // namespace reduvoduvi::application
