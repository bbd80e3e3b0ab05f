/*
 * Checks the parts of the library that need no store: which kinds and names are accepted, how a
 * reference and its path are built, and how bytes are checked against a reference. The tests share
 * no state, so they can run in any order. An Error that tests false means success, so accepted
 * input is checked with EXPECT_FALSE. Several refusals are compared by exact text, so rewording a
 * message breaks them.
 */
#include "reduvoduvi/blobstore/blobstore.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace reduvoduvi::blobstore {
namespace {

TEST(BlobstoreTest, KindsAreExact) {
  EXPECT_EQ(AllKinds().size(), 14u);
  for (auto k : AllKinds()) EXPECT_FALSE(ValidateKind(k)) << k;
  // Near misses: kinds match by exact bytes, so a capital letter, a trailing space and the empty
  // text are all refused.
  for (const char* bad : {"Data", "data ", ""}) {
    auto err = ValidateKind(bad);
    EXPECT_TRUE(base::Is(err, kErrInvalidObject));
    EXPECT_TRUE(
        err.Message().starts_with("blobstore: invalid object: object kind"));
  }
  EXPECT_EQ(ValidateKind("x\ny").Message(),
            "blobstore: invalid object: object kind \"x\\ny\"");
}

TEST(BlobstoreTest, NewObjectRef) {
  std::vector<uint8_t> empty;
  // Two keys over the same empty data: the hash depends on the data alone, while the ID also
  // depends on the key.
  auto a = NewObjectRef("data", std::string_view("k1"), empty);
  auto b = NewObjectRef("data", std::string_view("k2"), empty);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, 0u);
  EXPECT_EQ(a->hash, format::HashBytes(std::string_view()));
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id,
            format::ObjectIDFromPlainHash(std::string_view("k1"), a->hash));
  EXPECT_TRUE(
      base::Is(NewObjectRef("nope", std::string_view("k"), empty).error(),
               kErrInvalidObject));
}

TEST(BlobstoreTest, ObjectPath) {
  ObjectRef ref{"data", {}, {}, 0};
  ref.id.bytes[0] = 0xAB;
  ref.id.bytes[1] = 0xCD;
  std::string hex = format::Hex(ref.id);
  EXPECT_EQ(*ObjectPath("/repo", ref), "/repo/objects/data/ab/cd/" + hex);
  EXPECT_EQ(*ObjectDir("/repo", ref), "/repo/objects/data/ab/cd");
  EXPECT_EQ(ObjectPathSegments(ref)->size(), 5u);
  ref.kind = "DATA";
  EXPECT_TRUE(base::Is(ObjectPath("/repo", ref).error(), kErrInvalidObject));
}

TEST(BlobstoreTest, NamedPaths) {
  EXPECT_EQ(ValidateNamedPath("").Message(),
            "blobstore: invalid object: empty named path");
  // Dots are refused only when they make up a whole component, so "a..b" and ".c" pass.
  for (const char* ok :
       {"revisions/src/rev-1", ".reduvoduvi/identity.json", "a", "a..b/.c"})
    EXPECT_FALSE(ValidateNamedPath(ok)) << ok;
  // The explicit length 3 keeps the zero byte inside the view; built from the literal alone, it
  // would end after "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "/a", "a\\b", "a//b", "a/", "./a", "a/.", "a/../b", "..",
           std::string_view("a\0b", 3)}) {
    auto err = ValidateNamedPath(bad);
    EXPECT_TRUE(base::Is(err, kErrInvalidObject)) << bad;
    EXPECT_TRUE(err.Message().starts_with(
        "blobstore: invalid object: invalid named path \""))
        << err.Message();
  }
}

// Yields its bytes at most `step` at a time, as a network or file read may.
class SteppedReader final : public Reader {
 public:
  SteppedReader(std::vector<uint8_t> data, size_t step)
      : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // Once every byte is handed out nothing remains, so n is 0, which marks the end of the data.
    size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

// ReadVerified sizes its buffer from the reference; VerifiedBytes checks
// bytes in memory. Both answer alike whatever was read: the same bytes, or
// the same error with the size actually found (also past twice the size).
TEST(BlobstoreTest, ReadVerifiedAndVerifiedBytes) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  auto ref = *NewObjectRef("data", std::string_view("k"), data);
  // Builds n bytes from the front of data, zero-filled past 1000, with the last one set to the
  // given value. So with(999, data[998]) is a true prefix, and with(1000, data[999] + 1) differs
  // only in its final byte, 82 instead of 81.
  auto with = [&](size_t n, uint8_t last) {
    std::vector<uint8_t> v(n);
    std::copy_n(data.begin(), std::min(n, data.size()), v.begin());
    if (n > 0) v[n - 1] = last;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;  // empty: the bytes come back
  } cases[] = {
      {"exact", data, ""},
      {"empty", {}, "blobstore: corrupt object: size got 0 want 1000"},
      {"short", with(999, data[998]),
       "blobstore: corrupt object: size got 999 want 1000"},
      {"one byte long", with(1001, 9),
       "blobstore: corrupt object: size got 1001 want 1000"},
      {"past twice the size", with(2500, 9),
       "blobstore: corrupt object: size got 2500 want 1000"},
      {"other bytes", with(1000, uint8_t(data[999] + 1)),
       "blobstore: corrupt object: hash mismatch"},
  };
  for (const auto& c : cases) {
    // One byte per read, uneven chunks, and a step larger than every case, so the outcome must not
    // depend on how reads are split.
    for (size_t step : {size_t{1}, size_t{333}, size_t{1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      SteppedReader r(c.bytes, step);
      auto got = ReadVerified(r, ref);
      auto mem = VerifiedBytes(c.bytes, ref);
      if (c.want.empty()) {
        ASSERT_TRUE(got.has_value() && mem.has_value());
        EXPECT_EQ(*got, c.bytes);
        EXPECT_EQ(*mem, c.bytes);
      } else {
        ASSERT_FALSE(got.has_value() || mem.has_value());
        EXPECT_EQ(got.error().Message(), c.want);
        EXPECT_EQ(mem.error().Message(), c.want);
      }
    }
  }
  ObjectRef bad = ref;
  bad.kind = "Data";
  EXPECT_TRUE(base::Is(VerifiedBytes(data, bad).error(), kErrInvalidObject));
}

// An owned reader reads like any reader and hands over what is left.
TEST(BlobstoreTest, OwnedBytesReader) {
  OwnedBytesReader r({1, 2, 3, 4, 5});
  std::vector<uint8_t> two(2);
  EXPECT_EQ(*r.Read(two), 2u);
  EXPECT_EQ(two, (std::vector<uint8_t>{1, 2}));
  // Taking the rest moves the reader to its end, so the later read gives 0 and a second take is
  // empty.
  EXPECT_EQ(r.TakeUnread(), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(*r.Read(two), 0u);
  EXPECT_TRUE(r.TakeUnread().empty());
}

}  // namespace
}  // namespace reduvoduvi::blobstore
