#include "reduvoduvi/blobstore/blobstore.h"

#include <gtest/gtest.h>

namespace reduvoduvi::blobstore {
namespace {

TEST(BlobstoreTest, KindsAreExact) {
  EXPECT_EQ(AllKinds().size(), 14u);
  for (auto k : AllKinds()) EXPECT_FALSE(ValidateKind(k)) << k;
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
  for (const char* ok :
       {"revisions/src/rev-1", ".reduvoduvi/identity.json", "a", "a..b/.c"})
    EXPECT_FALSE(ValidateNamedPath(ok)) << ok;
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

TEST(BlobstoreTest, ReadVerified) {
  std::vector<uint8_t> data = {1, 2, 3};
  auto ref = *NewObjectRef("data", std::string_view("k"), data);
  format::BytesReader ok(data);
  EXPECT_EQ(*ReadVerified(ok, ref), data);
  std::vector<uint8_t> shorter = {1, 2};
  format::BytesReader s(shorter);
  EXPECT_EQ(ReadVerified(s, ref).error().Message(),
            "blobstore: corrupt object: size got 2 want 3");
  std::vector<uint8_t> other = {1, 2, 4};
  format::BytesReader o(other);
  EXPECT_EQ(ReadVerified(o, ref).error().Message(),
            "blobstore: corrupt object: hash mismatch");
}

}  // namespace
}  // namespace reduvoduvi::blobstore
