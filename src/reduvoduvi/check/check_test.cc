/*
 * Drives CheckRepository against in-memory fakes and tests the two helpers, ClassifyKind and
 * ValidateRestorableExtents, directly with tables of cases. A test fills a FakeRevision with
 * directory listings and planned errors, registers it with FakeReader::Add, runs the check and
 * compares the findings with the reads the fake recorded. The fakes stay owned by the test: the
 * reader keeps plain pointers and hands the check small forwarding objects, so the recorded state
 * can still be inspected afterwards.
 */
#include "reduvoduvi/check/check.h"

#include <gtest/gtest.h>

#include <map>

#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::check {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The default state 0 marks a file whose data the check reads, so tests name a state only when
// they want another case.
metadata::DirEntry Entry(std::string path, format::ItemKind kind,
                         uint64_t size = 0, format::BackupState state = 0) {
  metadata::DirEntry e;
  e.path = std::move(path);
  e.kind = kind;
  e.size = size;
  e.backup_state = state;
  return e;
}

// One recorded OpenFileRange call; the defaulted comparison lets whole sequences be compared,
// order included.
struct Read {
  std::string path;
  uint64_t offset, length;
  bool operator==(const Read&) const = default;
};

// A revision scripted through its public maps. Planned errors take precedence over normal answers,
// and reads keeps the calls in the order they came.
class FakeRevision : public Revision {
 public:
  base::Result<std::vector<metadata::DirEntry>> ListDir(
      const base::Context&, std::string_view path) override {
    if (auto it = list_errors.find(std::string(path));
        it != list_errors.end()) {
      return base::Fail(it->second);
    }
    // The [] operator adds a missing key, so a directory without an entry in tree lists as empty
    // and does not fail.
    return tree[std::string(path)];
  }
  const format::Manifest& Manifest() const override { return manifest; }
  base::Result<std::vector<uint8_t>> OpenFileRange(const base::Context& ctx,
                                                   std::string_view path,
                                                   uint64_t offset,
                                                   uint64_t length) override {
    // Recorded before anything can fail, so attempts that end in an error or a cancellation show
    // up too.
    reads.push_back({std::string(path), offset, length});
    // The hook runs before the context is tested, so a hook that cancels makes this same read
    // fail.
    if (on_read) on_read();
    if (base::Error err = ctx.Err()) return base::Fail(err);
    // Keyed by path and exact offset, which lets a test break one piece of a file and leave the
    // earlier ones readable.
    auto it = read_errors.find({std::string(path), offset});
    if (it != read_errors.end()) return base::Fail(it->second);
    return std::vector<uint8_t>(length);
  }
  const format::RevisionRecord& Record() const override { return record; }

  std::map<std::string, std::vector<metadata::DirEntry>> tree;
  std::map<std::string, base::Error> list_errors;
  std::map<std::pair<std::string, uint64_t>, base::Error> read_errors;
  std::vector<Read> reads;
  std::function<void()> on_read;
  format::Manifest manifest;
  format::RevisionRecord record;
};

// Adds the second interface, which the check looks for to decide on invariant checks. A path
// without an entry in lookups fails with "lookup: nope".
class FakeLookupRevision final : public FakeRevision, public LookupRevision {
 public:
  base::Result<metadata::LookupResult> Lookup(const base::Context&,
                                              std::string_view path) override {
    auto it = lookups.find(std::string(path));
    if (it == lookups.end()) return base::Fail(base::NewError("lookup: nope"));
    return it->second;
  }
  std::map<std::string, metadata::LookupResult> lookups;
};

// Serves the revisions registered with Add. It stores pointers only, so each fake must live as
// long as the reader is used.
class FakeReader final : public Reader {
 public:
  base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context&) override {
    if (list_error) return base::Fail(list_error);
    return listed;
  }
  base::Result<std::unique_ptr<Revision>> OpenRevision(
      const base::Context&, std::string_view id) override {
    auto it = open_errors.find(std::string(id));
    if (it != open_errors.end()) return base::Fail(it->second);
    auto r = revisions.find(std::string(id));
    if (r == revisions.end()) return base::Fail(base::NewError("no fake"));
    // The check owns what it opens; hand out a forwarding shell.
    struct Shell final : Revision {
      // A plain pointer: destroying the shell at the end of a walk leaves the fake and its
      // recorded reads untouched.
      FakeRevision* f;
      explicit Shell(FakeRevision* f) : f(f) {}
      base::Result<std::vector<metadata::DirEntry>> ListDir(
          const base::Context& c, std::string_view p) override {
        return f->ListDir(c, p);
      }
      const format::Manifest& Manifest() const override {
        return f->Manifest();
      }
      base::Result<std::vector<uint8_t>> OpenFileRange(const base::Context& c,
                                                       std::string_view p,
                                                       uint64_t o,
                                                       uint64_t n) override {
        return f->OpenFileRange(c, p, o, n);
      }
      const format::RevisionRecord& Record() const override {
        return f->Record();
      }
    };
    // The check casts the object it receives, which is the shell and not the fake behind it. A
    // fake with lookups therefore needs a shell that implements LookupRevision too, or the
    // invariant checks would silently be skipped.
    if (auto* l = dynamic_cast<FakeLookupRevision*>(r->second)) {
      struct LookupShell final : Revision, LookupRevision {
        FakeLookupRevision* f;
        explicit LookupShell(FakeLookupRevision* f) : f(f) {}
        base::Result<std::vector<metadata::DirEntry>> ListDir(
            const base::Context& c, std::string_view p) override {
          return f->ListDir(c, p);
        }
        const format::Manifest& Manifest() const override {
          return f->Manifest();
        }
        base::Result<std::vector<uint8_t>> OpenFileRange(const base::Context& c,
                                                         std::string_view p,
                                                         uint64_t o,
                                                         uint64_t n) override {
          return f->OpenFileRange(c, p, o, n);
        }
        const format::RevisionRecord& Record() const override {
          return f->Record();
        }
        base::Result<metadata::LookupResult> Lookup(
            const base::Context& c, std::string_view p) override {
          return f->Lookup(c, p);
        }
      };
      return std::unique_ptr<Revision>(std::make_unique<LookupShell>(l));
    }
    return std::unique_ptr<Revision>(std::make_unique<Shell>(r->second));
  }

  void Add(std::string id, FakeRevision* rev) {
    publish::ScannedRevision s;
    s.record.revision_id = id;
    // The id is the position counted from 1, taken before the push: the first revision gets 1, the
    // second 2. A non-zero byte lets tests tell a copied manifest id from a default one.
    s.record.manifest_id.bytes[0] = uint8_t(listed.size() + 1);
    // The fake gets the same record as the listing, so findings from the walk and from a failed
    // open carry matching revision ids.
    rev->record = s.record;
    listed.push_back(s);
    revisions[id] = rev;
  }

  std::vector<publish::ScannedRevision> listed;
  std::map<std::string, FakeRevision*> revisions;
  std::map<std::string, base::Error> open_errors;
  base::Error list_error;
};

// Sets apart the two ways to find nothing: an empty repository succeeds with no findings, while a
// failed listing ends the check with the listing's own error.
TEST(CheckTest, EmptyRepositoryAndListingFailures) {
  EXPECT_EQ(CheckRepository(base::Context(), nullptr).error(), kErrNilReader);
  FakeReader reader;
  auto got = CheckRepository(base::Context(), &reader);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->OK());
  EXPECT_EQ(got->JSON(), R"({"revisionsScanned":0,"findings":null})");
  reader.list_error = base::NewError("listing broke");
  got = CheckRepository(base::Context(), &reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reader.list_error);
}

// Covers which entries are read. "gone" has 7 bytes but state 2, "link" has a size but is no
// regular file, and "z" is empty, so none of them causes a read; "warned" with state 1 does.
TEST(CheckTest, ReadsEveryCapturedFileInPieces) {
  FakeRevision rev;
  rev.tree[""] = {Entry("a", format::kItemFile, 2 * kMiB + kMiB / 2),
                  Entry("d", format::kItemDir),
                  Entry("gone", format::kItemFile, 7, 2),
                  Entry("link", format::kItemSymlink, 4),
                  Entry("warned", format::kItemFile, 3, 1),
                  Entry("z", format::kItemFile, 0)};
  rev.tree["d"] = {Entry("d/fifo", format::kItemSpecial, 0),
                   Entry("d/x", format::kItemFile, 10)};
  FakeReader reader;
  reader.Add("rev-1", &rev);
  auto got = CheckRepository(base::Context(), &reader);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OK());
  EXPECT_EQ(got->revisions_scanned, 1);
  // The order follows the listing with "d" entered in place, so "d/x" comes before "warned".
  EXPECT_EQ(rev.reads, (std::vector<Read>{{"a", 0, kMiB},
                                          {"a", kMiB, kMiB},
                                          {"a", 2 * kMiB, kMiB / 2},
                                          {"d/x", 0, 10},
                                          {"warned", 0, 3}}));
  // Cleared so that the first and last entries below belong to the second run.
  rev.reads.clear();
  ASSERT_TRUE(
      CheckRepository(base::Context(), &reader, {.read_chunk_size = 4}));
  // A piece size of 4 applies from the first read on, while the 3 bytes of "warned" still fit into
  // one shortened read.
  EXPECT_EQ(rev.reads[0], (Read{"a", 0, 4}));
  EXPECT_EQ(rev.reads.back(), (Read{"warned", 0, 3}));
}

// Plants a failure at each stage, namely opening, listing and reading, and checks that the work
// after each one still happens.
TEST(CheckTest, FailuresBecomeFindingsAndTheWalkGoesOn) {
  FakeRevision broken_open, rev;
  rev.tree[""] = {Entry("a", format::kItemFile, 3 * kMiB),
                  Entry("b", format::kItemFile, 5),
                  Entry("d", format::kItemDir), Entry("e", format::kItemDir)};
  rev.tree["d"] = {Entry("d/hidden", format::kItemFile, 5)};
  rev.tree["e"] = {Entry("e/f", format::kItemFile, 5)};
  // The kind comes from the wrapped error value here; the planted listing error also hides
  // "d/hidden" from the walk.
  rev.list_errors["d"] = base::WithCause(
      "blobstore: corrupt object: hash mismatch", blobstore::kErrCorruptObject);
  // Breaks the second of the three pieces of "a", so one good read, one failed read and no third
  // one are expected.
  rev.read_errors[{"a", kMiB}] = base::WithCause(
      "blobstore: object not found: chunk", blobstore::kErrObjectNotFound);
  FakeReader reader;
  reader.Add("rev-bad", &broken_open);
  reader.Add("rev-ok", &rev);
  // The cause is a fresh error that matches none of the known values, so "missing" has to come
  // from the words "not found" in the message.
  reader.open_errors["rev-bad"] = base::WithCause(
      "reduvoduvi repository: manifest not found: x",
      base::NewError("reduvoduvi repository: manifest not found"));
  auto got = CheckRepository(base::Context(), &reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->revisions_scanned, 2);
  ASSERT_EQ(got->findings.size(), 3u);
  const Finding& open = got->findings[0];
  EXPECT_EQ(open.kind, "missing");
  EXPECT_EQ(open.object_kind, "manifest");
  // The only finding here with an object id, copied from the listed record since the revision
  // never opened.
  EXPECT_EQ(open.object_id, reader.listed[0].record.manifest_id);
  EXPECT_EQ(open.revision_id, "rev-bad");
  const Finding& read = got->findings[1];
  EXPECT_EQ(read.kind, "missing");
  EXPECT_EQ(read.object_kind, "data");
  EXPECT_EQ(read.path, "a");
  // A failed read names its file by path and leaves the id zero, which the JSON below still writes
  // out.
  EXPECT_TRUE(read.object_id.IsZero());
  const Finding& list = got->findings[2];
  EXPECT_EQ(list.kind, "corrupt");
  EXPECT_EQ(list.object_kind, "metablock");
  // A listing failure is recorded with an empty path; object_kind is what marks it as a metadata
  // problem.
  EXPECT_EQ(list.path, "");
  // The rest of "a" is not read; later files are, but nothing under "d".
  EXPECT_EQ(
      rev.reads,
      (std::vector<Read>{
          {"a", 0, kMiB}, {"a", kMiB, kMiB}, {"b", 0, 5}, {"e/f", 0, 5}}));
  std::string json = got->JSON();
  EXPECT_NE(
      json.find(
          R"("kind":"missing","revisionID":"rev-bad","objectKind":"manifest","objectID":[1,0,0,)"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("objectKind":"data","objectID":[0,0,)"),
            std::string::npos);
  EXPECT_FALSE(got->OK());
}

TEST(CheckTest, ClassifyKind) {
  // Puts an outer layer around the known errors, so the match has to look through the chain and
  // not at the top error alone.
  auto wrap = [](const base::Error& e) { return base::Wrap("outer", e); };
  struct Case {
    base::Error err;
    const char* want;
  };
  // The first seven cases match by error value. The others mix upper and lower case in the text to
  // show that matching ignores it, and the last two fall through to "error".
  const Case cases[] = {
      {wrap(blobstore::kErrObjectNotFound), "missing"},
      {wrap(blobstore::kErrCorruptObject), "corrupt"},
      {wrap(crypto::kErrAuthenticationFailed), "corrupt"},
      {wrap(crypto::kErrPlaintextHashMismatch), "corrupt"},
      {wrap(format::kErrInvalidCanonical), "corrupt"},
      {wrap(format::kErrInvalidSection), "corrupt"},
      {wrap(format::kErrInvalidCount), "corrupt"},
      {base::NewError("thing Not Found here"), "missing"},
      {base::NewError("MISSING piece"), "missing"},
      {base::NewError("Invalid thing"), "corrupt"},
      {base::NewError("id MisMatch"), "corrupt"},
      {base::NewError("bad Authentication"), "corrupt"},
      {base::NewError("it is CORRUPT"), "corrupt"},
      // Not found wins over the word "invalid".
      {base::NewError("invalid: not found"), "missing"},
      {base::kErrCanceled, "error"},
      {base::NewError("disk on fire"), "error"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ClassifyKind(tc.err), tc.want) << tc.err.Message();
  }
}

// Sets just the two fields that the coverage check reads.
format::InlineExtentV1 X(uint64_t off, uint64_t len) {
  format::InlineExtentV1 x;
  x.file_offset = off;
  x.plain_length = len;
  return x;
}

// Each failing case trips a different test: a gap, a short total, an overlap and an overflow.
TEST(CheckTest, ValidateRestorableExtents) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t size;
    std::vector<format::InlineExtentV1> extents;
    const char* want;
  };
  // In the third case coverage goes 0, 10, 10: the empty extents pass because each starts exactly
  // where coverage stands. In the overlap case the second extent starts at 2 while 3 bytes are
  // covered. In the last one, 10 plus the maximum would wrap, so it is refused before the total is
  // compared with the size.
  const Case cases[] = {
      {30, {X(0, 10), X(10, 20)}, ""},
      {0, {}, ""},
      {10, {X(0, 0), X(0, 10), X(10, 0)}, ""},
      {30,
       {X(0, 10), X(20, 10)},
       "extent 1 starts at offset 20; want 10 for continuous coverage of size "
       "30"},
      {12,
       {X(0, 10)},
       "extents cover 10 bytes; want continuous coverage of size 12"},
      {5,
       {X(0, 3), X(2, 3)},
       "extent 1 starts at offset 2; want 3 for continuous coverage of size 5"},
      {kMax,
       {X(0, 10), X(10, kMax)},
       "extent 1 length overflows file coverage at offset 10"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ValidateRestorableExtents(tc.size, tc.extents), tc.want);
  }
}

// Gives each file its own lookup outcome and checks the messages in listing order. The data reads
// all succeed, so every finding here comes from the invariant checks.
TEST(CheckTest, InvariantsOnlyForRevisionsWithLookup) {
  FakeLookupRevision rev;
  rev.tree[""] = {Entry("gap", format::kItemFile, 30),
                  Entry("short", format::kItemFile, 12),
                  Entry("state3", format::kItemFile, 0, 3),
                  Entry("unknown", format::kItemFile, 1)};
  metadata::LookupResult gap;
  gap.entry.size = 30;
  // Both lengths add up to 20, but the hole from 10 to 20 is reported first, before the total is
  // looked at.
  gap.extents = {X(0, 10), X(20, 10)};
  rev.lookups["gap"] = gap;
  metadata::LookupResult shortfile;
  shortfile.entry.size = 12;
  shortfile.entry.extents = {X(0, 10)};  // taken when Extents is empty
  rev.lookups["short"] = shortfile;
  metadata::LookupResult state3;
  // The listing gives this file size 0 and the lookup gives 5; the 5 in the expected message shows
  // that the lookup is what gets checked.
  state3.entry.size = 5;
  state3.entry.backup_state = 3;
  rev.lookups["state3"] = state3;
  FakeReader reader;
  reader.Add("rev", &rev);
  auto got = CheckRepository(base::Context(), &reader);
  ASSERT_TRUE(got);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& f : got->findings) seen.push_back({f.kind, f.message});
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"invariant",
                 "extent 1 starts at offset 20; want 10 for continuous "
                 "coverage of size 30"},
                {"invariant",
                 "extents cover 10 bytes; want continuous coverage of size 12"},
                {"invariant",
                 "unrestorable file state 3 has size 5 and 0 extents; want "
                 "size 0 and no extents"},
                {"error", "lookup: nope"},
            }));
  EXPECT_EQ(got->findings[3].object_kind, "metablock");
  // "unknown" has no lookup entry, so its failed lookup is classified like other path errors and
  // carries an object kind, unlike the invariant findings.
  EXPECT_EQ(got->findings[3].path, "unknown");
  EXPECT_TRUE(got->findings[0].object_kind.empty());
}

// An ended scope must surface as the check's own error, whether it ends during a read or before
// the walk starts.
TEST(CheckTest, EndOfScopeEndsTheCheckWithoutFindings) {
  FakeRevision rev;
  rev.tree[""] = {Entry("a", format::kItemFile, 5 * kMiB),
                  Entry("b", format::kItemFile, 5)};
  base::CancelScope scope{base::Context()};
  rev.on_read = [&] {
    // Cancels inside the second of five reads of "a". The fake then fails that read, and File must
    // see the ended scope and return its error instead of adding a finding.
    if (rev.reads.size() == 2) scope.Cancel();
  };
  FakeReader reader;
  reader.Add("rev", &rev);
  FakeRevision second;
  reader.Add("rev-2", &second);
  auto got = CheckRepository(scope.ctx(), &reader);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  // Two reads in total: the rest of "a", then "b" and the second revision are never reached.
  EXPECT_EQ(rev.reads.size(), 2u);

  auto deadline = base::CancelScope::WithTimeout(base::Context(),
                                                 std::chrono::nanoseconds(1));
  // Far longer than the 1 ns limit, so the deadline has passed before the check begins. The fake
  // listing ignores the context, and the error comes from the test made before the first revision
  // is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  got = CheckRepository(deadline.ctx(), &reader);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded));
}

}  // namespace
}  // namespace reduvoduvi::check
