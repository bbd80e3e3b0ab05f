// The behaviour every object store of a backup repository must show, as a
// value-parameterised GoogleTest suite. A store's test includes this header
// in exactly one file and instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Local, BlobStoreConformanceTest,
//       testing::Values(ConformanceParam{"local", [] { ... }}));
//
// The factory returns a fresh, empty repository (and keeps whatever server
// or directory it needs alive inside the returned fixture). Remote stores
// that cannot plant raw bytes leave `plant` empty; those cases are skipped.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_CONFORMANCE_TEST_SUITE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_CONFORMANCE_TEST_SUITE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "reduvoduvi/blobstore/blobstore.h"

namespace reduvoduvi::blobstore::conformance {

struct ConformanceStore {
  // The store under test; it offers every interface of the store contract
  // except possibly Verifier.
  std::shared_ptr<BlobStore> store;
  // Writes raw bytes at an object's location, bypassing the store's checks
  // (a damaged copy, or an object written under another key). Optional.
  std::function<base::Error(const ObjectRef&, std::span<const uint8_t>)> plant;
  // Anything that must live as long as the store (server, directory).
  std::shared_ptr<void> keepalive;
};

// One store to run the suite against. SetUp calls make once for every test, so it must build a new
// empty repository each time; the tests reuse object names and expect them to be absent at first.
struct ConformanceParam {
  std::string name;
  std::function<ConformanceStore()> make;
};
// GoogleTest prints a parameter through this operator, so failures show the store's name.
inline std::ostream& operator<<(std::ostream& os, const ConformanceParam& p) {
  return os << p.name;
}

// Copies the text into a vector of its own. Passed directly as a span argument, the temporary
// lives until the end of the full expression, so the span stays valid for that call only.
inline std::vector<uint8_t> TestBytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class BlobStoreConformanceTest
    : public testing::TestWithParam<ConformanceParam> {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the bodies can use store_
  // without checking it. The raw pointer borrows from fx_, which owns the store for the whole
  // test.
  void SetUp() override {
    fx_ = GetParam().make();
    ASSERT_TRUE(fx_.store);
    store_ = fx_.store.get();
  }
  // Looks up an optional ability of the store under test with a run-time cast and records a
  // failure when it is not offered. The reference points into the same store object and must not
  // outlive the fixture.
  template <typename I>
  I& Need() {
    I* i = AsInterface<I>(store_);
    EXPECT_NE(i, nullptr);
    return *i;
  }
  // Computes a reference without storing anything. The key is fixed, so the same kind and text
  // give the same reference in every test.
  ObjectRef Ref(std::string_view kind, std::string_view data) {
    auto r =
        NewObjectRef(kind, std::string_view("object-id-key"), TestBytes(data));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // Stores through the reader path rather than the trusted one. The reference and the data are
  // separate arguments so that a test can offer bytes that do not belong to the reference.
  base::Result<PutResult> PutResultOf(const ObjectRef& ref,
                                      std::string_view data) {
    auto bytes = TestBytes(data);
    format::BytesReader r(bytes);
    return PutWithResult(ctx_, *store_, ref, r);
  }

  base::Context ctx_;
  ConformanceStore fx_;
  BlobStore* store_ = nullptr;
};

TEST_P(BlobStoreConformanceTest, PutGetAndWriteOnce) {
  ObjectRef ref = Ref("manifest", "hello object");
  EXPECT_FALSE(*store_->Exists(ctx_, ref));
  auto first = PutResultOf(ref, "hello object");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first,
            (PutResult{.written = true, .existing = false, .bytes = 12}));
  // The repeated put writes nothing, yet bytes is still 12: it reports the object's size on
  // success, not the amount written by this call.
  auto second = PutResultOf(ref, "hello object");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second,
            (PutResult{.written = false, .existing = true, .bytes = 12}));
  EXPECT_TRUE(*store_->Exists(ctx_, ref));
  auto got = GetBytes(ctx_, *store_, ref);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, TestBytes("hello object"));
  EXPECT_FALSE(Verify(ctx_, *store_, ref));

  // The empty object is an ordinary object.
  ObjectRef empty = Ref("lease", "");
  ASSERT_FALSE(PutBytes(ctx_, *store_, empty, {}));
  EXPECT_EQ(GetBytes(ctx_, *store_, empty)->size(), 0u);
}

// Objects are read into a buffer sized from the reference and, remotely, in
// pipelined pieces of 64 KiB, 16 at a time: every size around those edges
// reads back whole, through GetBytes (which takes the store's buffer) and
// through the reader in odd pieces, and a stored copy cut short or one byte
// long is reported with the sizes found.
TEST_P(BlobStoreConformanceTest, GetReadsEverySizeWhole) {
  constexpr size_t kPiece = 64 << 10;
  const size_t sizes[] = {
      0,          1,           kPiece - 1,      kPiece,
      kPiece + 1, 16 * kPiece, 16 * kPiece + 1, size_t{4} << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 64 KiB: 65536 leaves 25, and 25 *
    // 131 modulo 251 is 12, so each piece is shifted by 12 from the one before. A swapped or
    // repeated piece therefore changes the result.
    for (size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>((i * 131 + size) % 251);
    ObjectRef ref = Ref("data", data);
    ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes(data)));
    auto got = GetBytes(ctx_, *store_, ref);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == TestBytes(data));
    auto rc = store_->Get(ctx_, ref);
    ASSERT_TRUE(rc.has_value());
    std::string read;
    // 7777 does not divide the piece size (8 * 7777 is 62216, 3320 short of 65536), so full reads
    // straddle piece edges.
    std::vector<uint8_t> piece(7777);
    for (;;) {
      auto n = (*rc)->Read(piece);
      ASSERT_TRUE(n.has_value());
      // Zero bytes for a non-empty buffer means the end. A shorter read than asked for is allowed,
      // so only the first n bytes are appended.
      if (*n == 0) break;
      read.append(piece.begin(), piece.begin() + static_cast<long>(*n));
    }
    EXPECT_FALSE((*rc)->Close());
    // Compared inside EXPECT_TRUE, so a mismatch does not print both strings, which can be 4 MiB
    // each.
    EXPECT_TRUE(read == data);
  }
  // The round trips above still count for a store that cannot plant; only the damaged copies below
  // are left out.
  if (!fx_.plant) return;
  // Five bytes past 16 pieces, 1048581 in all. Every byte is the same, so a shortened copy is a
  // correct prefix and differs from the object only in length and hash; the size must be what gets
  // reported.
  const std::string data(16 * kPiece + 5, 'x');
  ObjectRef ref = Ref("data", data);
  struct Case {
    const char* name;
    size_t stored;
  } cases[] = {{"empty", 0},
               {"cut at a piece", kPiece},
               {"cut short", 16 * kPiece + 4},
               {"one byte long", 16 * kPiece + 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same reference, so plant must replace what the previous case left at that
    // location.
    ASSERT_FALSE(fx_.plant(ref, TestBytes(std::string(c.stored, 'x'))));
    auto got = GetBytes(ctx_, *store_, ref);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "blobstore: corrupt object: size got " +
                                         std::to_string(c.stored) + " want " +
                                         std::to_string(data.size()));
  }
}

TEST_P(BlobStoreConformanceTest, PutRefusesBytesThatDoNotMatch) {
  ObjectRef ref = Ref("data", "abcdef");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"short", "abcde"}, {"long", "abcdefg"}, {"other bytes", "abcdeX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PutResultOf(ref, c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrCorruptObject)) << r.error().Message();
    // A refused put must leave nothing behind, and the next case relies on that to start from an
    // absent object.
    EXPECT_FALSE(*store_->Exists(ctx_, ref));
  }
  // Trusted bytes are checked for length but not hashed, so the wrong input here is one byte too
  // long. Wrong bytes of the right length would not have to be refused on this path.
  auto trusted =
      PutTrustedBytesWithResult(ctx_, *store_, ref, TestBytes("abcdefg"));
  ASSERT_FALSE(trusted.has_value());
  EXPECT_EQ(trusted.error().Message(),
            "blobstore: corrupt object: size mismatch");
  EXPECT_FALSE(*store_->Exists(ctx_, ref));

  // The bytes match size and hash, so the misspelled kind is the only reason left to refuse them.
  ObjectRef bad = ref;
  bad.kind = "Data";
  auto r = PutResultOf(bad, "abcdef");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrInvalidObject));
}

TEST_P(BlobStoreConformanceTest, ConflictLeavesStoredBytes) {
  if (!fx_.plant) GTEST_SKIP() << "store cannot plant raw bytes";
  ObjectRef ref = Ref("revision", "the right bytes");
  // Both texts are 15 bytes long, so a store that compared only sizes would take the damaged copy
  // for the same object. It has to compare the contents.
  ASSERT_FALSE(fx_.plant(ref, TestBytes("damaged copy!!!")));
  auto r = PutResultOf(ref, "the right bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrObjectConflict));
  EXPECT_TRUE(r.error().Message().starts_with("blobstore: object conflict: "));
  // The trusted path skips hashing the new bytes, but it must still notice that different bytes
  // are already stored.
  auto t = PutTrustedBytesWithResult(ctx_, *store_, ref,
                                     TestBytes("the right bytes"));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), kErrObjectConflict));
  // Still the planted bytes, which now fail verification.
  auto got = GetBytes(ctx_, *store_, ref);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kErrCorruptObject));
  EXPECT_TRUE(base::Is(Verify(ctx_, *store_, ref), kErrCorruptObject));
}

TEST_P(BlobStoreConformanceTest, MissingObjects) {
  ObjectRef ref = Ref("tombstone", "never stored");
  EXPECT_FALSE(*store_->Exists(ctx_, ref));
  // Get must return the bare sentinel, since it is compared for equality; the checks below use
  // base::Is and also accept a wrapped one.
  EXPECT_EQ(store_->Get(ctx_, ref).error(), kErrObjectNotFound);
  EXPECT_TRUE(base::Is(Verify(ctx_, *store_, ref), kErrObjectNotFound));
  // The range lies inside the 12 bytes the reference claims, so the bounds check cannot be what
  // fails; only the absence can.
  EXPECT_TRUE(base::Is(Need<RangeReader>().GetRange(ctx_, ref, 0, 1).error(),
                       kErrObjectNotFound));
  EXPECT_TRUE(
      base::Is(Need<ObjectDeleter>().Delete(ctx_, ref), kErrObjectNotFound));
}

TEST_P(BlobStoreConformanceTest, RangesAndReaderAt) {
  ObjectRef ref = Ref("data", "0123456789");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("0123456789")));
  auto& rr = Need<RangeReader>();
  // Reads one range to a string. The reader is closed before the read result is examined, so it is
  // closed on failure too.
  auto read_range = [&](uint64_t off,
                        uint64_t len) -> base::Result<std::string> {
    auto rc = rr.GetRange(ctx_, ref, off, len);
    if (!rc) return base::Fail(rc.error());
    auto all = format::ReadAll(**rc);
    (void)(*rc)->Close();
    if (!all) return base::Fail(all.error());
    return std::string(all->begin(), all->end());
  };
  EXPECT_EQ(*read_range(2, 3), "234");
  EXPECT_EQ(*read_range(0, 10), "0123456789");
  // An empty range exactly at the end is valid, while the same empty range one byte further, 11 +
  // 0, is refused below.
  EXPECT_EQ(*read_range(10, 0), "");
  const uint64_t kMax = ~uint64_t{0};
  // The sums with kMax overflow: kMax + 1 wraps to 0, which a plain comparison of offset + length
  // with 10 would accept. The bounds have to be checked without forming that sum.
  for (auto [off, len] : {std::pair<uint64_t, uint64_t>{10, 1},
                          {9, 2},
                          {11, 0},
                          {kMax, 1},
                          {1, kMax},
                          {kMax, kMax}}) {
    auto r = read_range(off, len);
    ASSERT_FALSE(r.has_value()) << off << "+" << len;
    EXPECT_EQ(r.error().Message(),
              "blobstore: corrupt object: range outside object");
  }

  ObjectReaderAt ra = NewObjectReaderAt(ctx_, rr, ref);
  std::vector<uint8_t> buf(4);
  // Only bytes 8 and 9 remain for a buffer of four, so the data and the end marker arrive
  // together: n is 2 and err is EOF. The caller must use n before acting on err.
  auto r = ra.ReadAt(buf, 8);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err, base::kEOF);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "89");
  r = ra.ReadAt(buf, 3);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  r = ra.ReadAt(buf, 10);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::kEOF);
  r = ra.ReadAt(buf, -1);
  EXPECT_EQ(r.err, kErrCorruptObject);
}

TEST_P(BlobStoreConformanceTest, ListSortsByIDAndSkipsNothingValid) {
  auto& lister = Need<ObjectLister>();
  // A valid kind with nothing stored gives an empty list, while an unknown kind is an error.
  EXPECT_TRUE(lister.List(ctx_, "metablock")->empty());
  EXPECT_TRUE(base::Is(lister.List(ctx_, "nope").error(), kErrInvalidObject));
  std::vector<ObjectRef> refs;
  for (int i = 0; i < 6; ++i) {
    std::string data = "object " + std::to_string(i);
    refs.push_back(Ref("metablock", data));
    ASSERT_FALSE(PutBytes(ctx_, *store_, refs.back(), TestBytes(data)));
  }
  // An object of another kind must not show up in the metablock list.
  ObjectRef other = Ref("manifest", "elsewhere");
  ASSERT_FALSE(PutBytes(ctx_, *store_, other, TestBytes("elsewhere")));
  // IDs follow from hashes, so the order of creation says nothing about the order of the list; the
  // expected references are sorted by ID first. The comparison then also covers kind, hash and
  // size.
  std::sort(refs.begin(), refs.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  auto listed = lister.List(ctx_, "metablock");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, refs);

  ASSERT_FALSE(Need<ObjectDeleter>().Delete(ctx_, refs[0]));
  EXPECT_FALSE(*store_->Exists(ctx_, refs[0]));
  EXPECT_EQ(lister.List(ctx_, "metablock")->size(), 5u);
}

TEST_P(BlobStoreConformanceTest, NamedObjects) {
  auto& named = Need<NamedBlobStore>();
  auto put = [&](std::string_view name, std::string_view data) {
    auto bytes = TestBytes(data);
    format::BytesReader r(bytes);
    return named.PutNamed(ctx_, name, r);
  };
  EXPECT_FALSE(*named.ExistsNamed(ctx_, "revisions/a/1"));
  EXPECT_EQ(named.GetNamed(ctx_, "revisions/a/1").error(), kErrObjectNotFound);
  ASSERT_FALSE(put("revisions/a/1", "one"));
  ASSERT_FALSE(put("revisions/a/1", "one"));  // same bytes again
  auto conflict = put("revisions/a/1", "two");
  EXPECT_TRUE(base::Is(conflict, kErrObjectConflict));
  // Stored out of order on purpose of the listing below: b/2 goes in before a/3, and other/file
  // lies outside the listed prefix.
  ASSERT_FALSE(put("revisions/b/2", "x"));
  ASSERT_FALSE(put("revisions/a/3", "y"));
  ASSERT_FALSE(put("other/file", "z"));
  EXPECT_TRUE(*named.ExistsNamed(ctx_, "revisions/a/1"));
  auto rc = named.GetNamed(ctx_, "revisions/a/1");
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*format::ReadAll(**rc), TestBytes("one"));
  (void)(*rc)->Close();

  auto page = named.ListNamed(ctx_, "revisions", {.limit = 2});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->names,
            (std::vector<std::string>{"revisions/a/1", "revisions/a/3"}));
  EXPECT_EQ(page->next_cursor, "revisions/a/3");
  // The cursor is copied into the options before page is replaced. Listing resumes strictly after
  // it, so a/3 is not repeated and only b/2 is left.
  page = named.ListNamed(ctx_, "revisions",
                         {.limit = 2, .cursor = page->next_cursor});
  EXPECT_EQ(page->names, (std::vector<std::string>{"revisions/b/2"}));
  EXPECT_EQ(page->next_cursor, "");
  // The limit equals the number of names, so nothing is cut and the cursor stays empty. A full
  // page alone does not mean that more follows.
  page = named.ListNamed(ctx_, "revisions", {.limit = 3});
  EXPECT_EQ(page->names.size(), 3u);
  EXPECT_EQ(page->next_cursor, "");
  EXPECT_TRUE(named.ListNamed(ctx_, "missing/dir", {})->names.empty());

  EXPECT_EQ(named.ListNamed(ctx_, "", {}).error().Message(),
            "blobstore: invalid object: empty named path");
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "/abs", "a\\b", "a//b", "a/", "./a", "a/./b", "a/../b", "..", ".",
           std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(base::Quote(bad));
    auto err = put(bad, "x");
    EXPECT_TRUE(err.Message().starts_with(
        "blobstore: invalid object: invalid named path"))
        << err.Message();
  }
}

TEST_P(BlobStoreConformanceTest, ConcurrentPutsPublishOnce) {
  std::string data(64 * 1024, 'q');
  ObjectRef ref = Ref("data", data);
  constexpr int kThreads = 8;
  std::atomic<int> written{0}, existing{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread builds its own buffer and reader inside PutResultOf; the store, the context,
      // the reference and the text are shared.
      auto r = PutResultOf(ref, data);
      if (!r) {
        ++failed;
        ADD_FAILURE() << r.error().Message();
      } else if (r->written) {
        ++written;
      } else if (r->existing) {
        ++existing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // A successful put that set neither flag would be counted nowhere, and the sum would fall short
  // of 8.
  EXPECT_EQ(written.load() + existing.load(), kThreads);
  // Only a store whose publish step cannot replace a name can promise that
  // exactly one writer created the object.
  auto* caps = AsInterface<CapabilityProvider>(store_);
  if (caps && caps->Capabilities().safe_overwrite) {
    EXPECT_EQ(written.load(), 1);
  } else {
    EXPECT_GE(written.load(), 1);
  }
  EXPECT_FALSE(Verify(ctx_, *store_, ref));
}

TEST_P(BlobStoreConformanceTest, CapabilitiesAreReported) {
  // Only the basic abilities are required here. The safety flags may differ between stores, and
  // the concurrent put test adapts to safe_overwrite.
  auto caps = Need<CapabilityProvider>().Capabilities();
  EXPECT_TRUE(caps.put && caps.get && caps.get_range && caps.exists &&
              caps.list);
  EXPECT_FALSE(caps.weak_listing);
}

}  // namespace reduvoduvi::blobstore::conformance

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_CONFORMANCE_TEST_SUITE_H_
