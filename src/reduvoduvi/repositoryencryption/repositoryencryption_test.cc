/*
 * Exercises the repository key file from mode checks and JSON form through unlocking, creation and
 * repair of its two copies, to the key material. Several tests start from one shared record made
 * by New, because each password derivation is costly, and edit copies of it. The store tests run
 * Ensure and Load on a local store in a temporary directory and look at the files on disk; a
 * wrapper store that refuses one name plays a write that fails halfway. Errors are compared with
 * sentinels or with full messages, so changing a message's wording can break a test.
 */
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "extras/sio/aead.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::repositoryencryption {
namespace {

// An odd value above 2^53, which a double cannot hold exactly: if the JSON code passed the
// creation time through floating point, the last digits would change and the form test would fail.
const base::Time kNow = base::Time::UnixNano(1700000000123456789);

// One Argon2id run per key file made here; tests share them where they can.
struct Fixture {
  KeyResult none;  // password "correct horse", path mode "none"
};
// Built on the first call and never deleted, so the reference stays good until the process ends.
// The tests share this object and must copy the record before editing it.
const Fixture& Shared() {
  static const Fixture* f = [] {
    auto* fx = new Fixture;
    auto r = New("repo-1", "correct horse", "", kNow);
    EXPECT_TRUE(r) << r.error().Message();
    fx->none = *r;
    return fx;
  }();
  return *f;
}

// The order of the members matters: `store` is initialized from dir.path(), so `dir` has to be
// declared, and thus constructed, first.
struct Repo {
  base::TempDir dir = *base::TempDir::Create();
  blobstore::LocalStore store{dir.path()};
  std::string Path(std::string_view name) const {
    return dir.path() + "/" + std::string(name);
  }
  // A file that cannot be opened reads as an empty string, not as an error. A comparison of two
  // copies therefore proves something only when one of them is known to exist.
  std::string ReadFile(std::string_view name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// Fails PutNamed for one name; everything else goes to the real store.
class FailingPuts final : public blobstore::NamedBlobStore {
 public:
  // Keeps a reference to the wrapped store, which must outlive this object; the name is held by
  // value.
  FailingPuts(blobstore::NamedBlobStore& s, std::string fail_name)
      : s_(s), fail_(std::move(fail_name)) {}
  base::Result<bool> ExistsNamed(const base::Context& c,
                                 std::string_view n) override {
    return s_.ExistsNamed(c, n);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> GetNamed(
      const base::Context& c, std::string_view n) override {
    return s_.GetNamed(c, n);
  }
  base::Result<blobstore::NamedListPage> ListNamed(
      const base::Context& c, std::string_view p,
      const blobstore::NamedListOptions& o) override {
    return s_.ListNamed(c, p, o);
  }
  base::Error PutNamed(const base::Context& c, std::string_view n,
                       format::Reader& d) override {
    ++puts;
    // Returns before the wrapped store is touched, so the refused copy leaves no file behind,
    // while a put of the other name goes through.
    if (n == fail_) return kFull;
    return s_.PutNamed(c, n, d);
  }
  static inline const base::Error kFull =
      base::NewError("no space left on device");
  int puts = 0;

 private:
  blobstore::NamedBlobStore& s_;
  std::string fail_;
};

TEST(KeyFileTest, ValidatePathMode) {
  for (const char* ok :
       {"", "none", "  none  ", "path-index-v1", "\tpath-index-v1\n"}) {
    EXPECT_FALSE(ValidatePathMode(ok)) << ok;
  }
  // Matching is case-sensitive: "none" passes, "None" does not.
  EXPECT_EQ(ValidatePathMode("None").Message(),
            "reduvoduvi encryption: unsupported path encryption mode \"None\"");
  // White space is ignored only for the comparison; the leading blank is still there in the quoted
  // text.
  EXPECT_EQ(ValidatePathMode(" path-index-v2").Message(),
            "reduvoduvi encryption: unsupported path encryption mode \" "
            "path-index-v2\"");
}

TEST(KeyFileTest, NormalizeAndValidate) {
  Metadata base = Shared().none.record;
  // Each row changes one field of a valid record; an empty `want` means the result is accepted. A
  // wrong version, kind or repository ID counts as invalid, an unknown algorithm as unsupported,
  // and an empty salt or wrapped key as incomplete. The two mode rows pass because one mode can be
  // filled in from the other.
  struct Case {
    const char* name;
    std::function<void(Metadata&)> edit;
    std::string want;
  } cases[] = {
      {"as made", [](Metadata&) {}, ""},
      {"content from encryption",
       [](Metadata& m) { m.content_encryption_mode = ""; }, ""},
      {"encryption from content", [](Metadata& m) { m.encryption_mode = " "; },
       ""},
      {"version 2", [](Metadata& m) { m.format_version = 2; },
       "reduvoduvi encryption: invalid repository encryption metadata"},
      {"kind", [](Metadata& m) { m.kind = "other"; },
       "reduvoduvi encryption: invalid repository encryption metadata"},
      {"blank repo", [](Metadata& m) { m.repo_id = "  "; },
       "reduvoduvi encryption: invalid repository encryption metadata"},
      {"scrypt", [](Metadata& m) { m.kdf = "scrypt"; },
       "reduvoduvi encryption: unsupported repository encryption metadata"},
      {"mode", [](Metadata& m) { m.content_encryption_mode = "dare-v1"; },
       "reduvoduvi encryption: unsupported repository encryption metadata"},
      {"path mode", [](Metadata& m) { m.path_encryption_mode = "paths"; },
       "reduvoduvi encryption: unsupported path encryption mode \"paths\""},
      {"salt", [](Metadata& m) { m.salt = ""; },
       "reduvoduvi encryption: repository encryption metadata is incomplete"},
      {"wrapped", [](Metadata& m) { m.wrapped_master_key = ""; },
       "reduvoduvi encryption: repository encryption metadata is incomplete"},
  };
  for (const auto& tc : cases) {
    Metadata m = base;
    tc.edit(m);
    Metadata before = m;
    base::Error err = Validate(m);
    EXPECT_EQ(m, before) << tc.name;  // Validate works on a copy
    EXPECT_EQ(err ? err.Message() : "", tc.want) << tc.name;
  }
  Metadata m = base;
  // Traced: " dare-v2 " is trimmed to "dare-v2", the empty content mode ends up with that same
  // trimmed text, and the empty path mode becomes "none".
  m.content_encryption_mode = "";
  m.path_encryption_mode = "";
  m.encryption_mode = " dare-v2 ";
  Normalize(&m);
  EXPECT_EQ(m.encryption_mode, "dare-v2");
  EXPECT_EQ(m.content_encryption_mode, "dare-v2");
  EXPECT_EQ(m.path_encryption_mode, "none");
  // The other direction: the content mode set by the first call now fills the encryption mode.
  m.encryption_mode = "";
  Normalize(&m);
  EXPECT_EQ(m.encryption_mode, "dare-v2");
  // There is no result to look at; the call passes by returning.
  Normalize(nullptr);
}

TEST(KeyFileTest, NewRecordAndFileForm) {
  const KeyResult& k = Shared().none;
  const Metadata& m = k.record;
  // Unpadded base64url needs the byte count times 8/6 characters, rounded up: 32 bytes give 43,
  // the 16-byte salt 22, and the 60 wrapped bytes (12 nonce, 32 key, 16 tag) 80.
  EXPECT_EQ(k.master_key_text.size(), 43u);
  EXPECT_EQ(m.salt.size(), 22u);
  EXPECT_EQ(m.password_verifier.size(), 43u);
  EXPECT_EQ(m.master_key_verifier.size(), 43u);
  EXPECT_EQ(m.wrapped_master_key.size(), 80u);
  EXPECT_EQ(m.key_id, 1u);
  EXPECT_EQ(m.path_encryption_mode, "none");
  EXPECT_EQ(m.created_at_unix_nano, 1700000000123456789);
  // Compared as whole text instead of being parsed back, which pins the member order, the
  // indentation, the unquoted numbers and the final LF.
  std::string want =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"kind\": \"quillora.reduvoduvi.encryption\",\n"
      "  \"repoID\": \"repo-1\",\n"
      "  \"encryptionMode\": \"dare-v2\",\n"
      "  \"contentEncryptionMode\": \"dare-v2\",\n"
      "  \"pathEncryptionMode\": \"none\",\n"
      "  \"kdf\": \"argon2id\",\n"
      "  \"salt\": \"" +
      m.salt +
      "\",\n"
      "  \"keyID\": 1,\n"
      "  \"passwordVerifier\": \"" +
      m.password_verifier +
      "\",\n"
      "  \"wrappedMasterKey\": \"" +
      m.wrapped_master_key +
      "\",\n"
      "  \"masterKeyVerifier\": \"" +
      m.master_key_verifier +
      "\",\n"
      "  \"createdAtUnixNano\": 1700000000123456789\n"
      "}\n";
  EXPECT_EQ(*EncodeMetadata(m), want);
  // EncodeMetadata writes the record as given and does not normalize it first, so empty modes are
  // left out and not filled in.
  Metadata bare = m;
  bare.content_encryption_mode = "";
  bare.path_encryption_mode = "";
  auto text = *EncodeMetadata(bare);
  EXPECT_EQ(text.find("contentEncryptionMode"), std::string::npos);
  EXPECT_EQ(text.find("pathEncryptionMode"), std::string::npos);

  // A blank repository ID gives the same error as a blank password, and a value of only white
  // space counts as blank.
  for (auto [repo, pw] : {std::pair{"", "pw"}, {"repo", " "}, {" ", "pw"}}) {
    auto r = New(repo, pw, "", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrPasswordRequired);
  }
  EXPECT_EQ(New("repo", "pw", "None", kNow).error().Message(),
            "reduvoduvi encryption: unsupported path encryption mode \"None\"");
}

TEST(KeyFileTest, Unlock) {
  const KeyResult& k = Shared().none;
  // The master key text opens without a password derivation: it opens
  // even when the salt is unusable.
  Metadata no_salt = k.record;
  no_salt.salt = "!!!";
  // White space around the secret is dropped before it is tried as a master key text.
  auto direct = Unlock("  " + k.master_key_text + "\n", no_salt);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, k.master_key_text);
  // A secret that is not the master key goes on to the password derivation, which needs the salt.
  // The failure is therefore about the salt and not about a wrong password; only the prefix is
  // compared, as the rest comes from the decoder.
  EXPECT_TRUE(Unlock("correct horse2", no_salt)
                  .error()
                  .Message()
                  .starts_with("reduvoduvi encryption: decode salt: "));

  // Passwords are trimmed as well, so blanks at either end are not part of the password.
  auto by_password = Unlock("  correct horse ", k.record);
  ASSERT_TRUE(by_password);
  EXPECT_EQ(*by_password, k.master_key_text);
  EXPECT_EQ(Unlock("wrong horse", k.record).error(), kErrPasswordInvalid);
  EXPECT_EQ(Unlock(" \t ", k.record).error(), kErrPasswordRequired);
  // The record itself must be valid: even the right master key text does not open one with an
  // unknown format version.
  Metadata bad = k.record;
  bad.format_version = 3;
  EXPECT_EQ(Unlock(k.master_key_text, bad).error(), kErrInvalidMetadata);
}

// A password that looks like a master key text is tried as one first and
// then as a password.
TEST(KeyFileTest, PasswordShapedLikeAMasterKey) {
  // 32 bytes encode to exactly 43 characters, the length of a master key text, so the shape alone
  // does not tell this password from a real key.
  std::string pw = base::Base64RawURLEncode(std::string(32, 'p'));
  ASSERT_EQ(pw.size(), 43u);
  auto k = New("repo-2", pw, "path-index-v1", kNow);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->record.path_encryption_mode, "path-index-v1");
  auto u = Unlock(pw, k->record);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, k->master_key_text);
}

// Argon2id with the file's parameters, computed by the argon2 command, opens
// a key file built by hand around it.
TEST(KeyFileTest, Argon2idMatchesIndependentImplementation) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the argon2 command is not installed";
  }
  // Sixteen bytes, repeated literally in the command below. The two must stay equal, or the
  // derived key will not fit the record.
  const std::string salt = "saltsaltsalt1234";
  // The -m option takes a power of two: 16 means 2^16 = 65536 KiB, the value of kArgon2MemoryKiB.
  // -t and -p match the pass and lane constants, -l 32 asks for an AES-256 key and -r for plain
  // hex output. printf %s adds no newline, which would otherwise be hashed as part of the
  // password.
  FILE* p = popen(
      "printf %s 'open sesame' | argon2 saltsaltsalt1234 -id -t 1 -m 16 -p 4 "
      "-l 32 -r",
      "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 hex digits and the newline, which TrimSpace removes before decoding.
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  auto kek = base::HexDecode(base::TrimSpace(line));
  ASSERT_TRUE(kek);
  ASSERT_EQ(kek->size(), 32u);

  std::string master(32, '\x5a');
  // A verifier is HMAC-SHA-256 over the label, a zero byte and the repository ID. The zero byte
  // marks where the label ends, and the ID must equal m.repo_id below.
  auto verifier = [](std::string_view key, std::string_view label) {
    std::string data(label);
    data.push_back('\0');
    data += "repo-9";
    auto d = base::HmacSha256(key, data);
    return base::Base64RawURLEncode(std::span<const uint8_t>(d));
  };
  // Laid out as 12 nonce bytes, here 0 to 11, then 32 bytes of ciphertext and the 16-byte tag: 12
  // + 32 + 16 = 60.
  std::vector<uint8_t> wrapped(60);
  for (int i = 0; i < 12; ++i) wrapped[i] = uint8_t(i);
  auto aead = sio::Aead::New(
      sio::kAES256GCM,
      std::span(reinterpret_cast<const uint8_t*>(kek->data()), 32));
  // Goes in as associated data: it is authenticated but takes no space in the output, and opening
  // fails under any other label.
  std::string label = "tessarine wrapped key v1";
  ASSERT_FALSE((*aead)->Seal(
      std::span<const uint8_t, 12>(wrapped.data(), 12),
      std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
      std::span(reinterpret_cast<const uint8_t*>(master.data()), 32),
      std::span(wrapped).subspan(12)));

  // The content and path modes stay empty here, so opening this record also depends on empty modes
  // being accepted.
  Metadata m;
  m.format_version = 1;
  m.kind = "quillora.reduvoduvi.encryption";
  m.repo_id = "repo-9";
  m.encryption_mode = "dare-v2";
  m.kdf = "argon2id";
  m.salt = base::Base64RawURLEncode(salt);
  m.key_id = 1;
  // Keyed by the derived key, not by the password text; the master key verifier below is keyed by
  // the master key and has its own label.
  m.password_verifier = verifier(*kek, "tessarine password verifier v01");
  m.wrapped_master_key =
      base::Base64RawURLEncode(std::span<const uint8_t>(wrapped));
  m.master_key_verifier = verifier(master, "tessarine master key verifier v01");
  auto u = Unlock("open sesame", m);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, base::Base64RawURLEncode(master));
}

TEST(KeyFileTest, EnsureCreatesBothCopiesAndReopens) {
  Repo repo;
  base::Context ctx;
  // The repository ID is given with blanks around it and is recorded trimmed.
  auto created =
      Ensure(ctx, repo.store, " repo-3 ", "pw one", "path-index-v1", kNow);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->record.repo_id, "repo-3");
  std::string main = repo.ReadFile(kMainName);
  EXPECT_EQ(main, *EncodeMetadata(created->record));
  EXPECT_EQ(repo.ReadFile(kRecoveryName), main);

  auto loaded = Load(ctx, repo.store);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->missing.empty());
  EXPECT_EQ(loaded->record, created->record);

  // Reopening with the master key text (no derivation) and a blank mode.
  auto again =
      Ensure(ctx, repo.store, "repo-3", created->master_key_text, "", kNow);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->master_key_text, created->master_key_text);
  EXPECT_EQ(again->record, created->record);

  // An explicit other mode is a conflict, and nothing is written.
  auto conflict =
      Ensure(ctx, repo.store, "repo-3", created->master_key_text, "none", kNow);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(
      conflict.error().Message(),
      "reduvoduvi encryption: path encryption mode conflict: key file has "
      "\"path-index-v1\", requested \"none\"");
  EXPECT_TRUE(base::Is(conflict.error(), kErrPathModeConflict));
  EXPECT_TRUE(base::Is(conflict.error(), blobstore::kErrObjectConflict));
  // The requested mode is trimmed before it is compared, so extra blanks make no conflict.
  EXPECT_TRUE(Ensure(ctx, repo.store, "repo-3", created->master_key_text,
                     " path-index-v1 ", kNow));
  EXPECT_EQ(repo.ReadFile(kMainName), main);
}

TEST(KeyFileTest, LoadAndRepairCopies) {
  base::Context ctx;
  const KeyResult& k = Shared().none;
  std::string text = *EncodeMetadata(k.record);
  // Writes the bytes straight to the store, past Create, so that a test can plant a single,
  // differing or damaged copy.
  auto put = [&](blobstore::NamedBlobStore& s, std::string_view name,
                 const std::string& bytes) {
    format::BytesReader r(std::span(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // A fatal assertion returns only from the function it stands in, here the lambda, so after a
    // failure the calling test goes on.
    ASSERT_FALSE(s.PutNamed(ctx, name, r));
  };
  {
    Repo repo;
    auto none = Load(ctx, repo.store);
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::Is(none.error(), blobstore::kErrObjectNotFound));
  }
  {
    // Only the recovery copy: it is used, the main copy is reported missing
    // and written back only after an unlock.
    Repo repo;
    put(repo.store, kRecoveryName, text);
    auto loaded = Load(ctx, repo.store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->missing,
              std::vector<std::string>{std::string(kMainName)});
    EXPECT_EQ(loaded->record, k.record);
    auto wrong = Ensure(ctx, repo.store, "repo-1", "not it", "", kNow);
    EXPECT_EQ(wrong.error(), kErrPasswordInvalid);
    EXPECT_FALSE(std::filesystem::exists(repo.Path(kMainName)));
    // For an existing file the recorded repository ID counts: a different argument is neither
    // refused nor written into the restored copy.
    auto right =
        Ensure(ctx, repo.store, "ignored", k.master_key_text, "", kNow);
    ASSERT_TRUE(right) << right.error().Message();
    EXPECT_EQ(repo.ReadFile(kMainName), text);
  }
  {
    // Lenient reading: member names in any case, unknown members ignored.
    Repo repo;
    std::string odd = text;
    // The quoted name is 8 characters long, quotes included, so the replacement changes only its
    // case.
    odd.replace(odd.find("\"repoID\""), 8, "\"REPOID\"");
    odd.replace(odd.find("{"), 1, "{\"extra\": [1, 2],");
    put(repo.store, kMainName, odd);
    auto loaded = Load(ctx, repo.store);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->record, k.record);
  }
  {
    // Two valid copies that differ.
    Repo repo;
    Metadata other = k.record;
    // The salt is not empty, so this copy is valid by itself and only the comparison of the two
    // can refuse it.
    other.salt = "AAAAAAAAAAAAAAAAAAAAAA";
    put(repo.store, kMainName, text);
    put(repo.store, kRecoveryName, *EncodeMetadata(other));
    EXPECT_EQ(Load(ctx, repo.store).error(), kErrMarkerMismatch);
    EXPECT_EQ(
        Ensure(ctx, repo.store, "repo-1", k.master_key_text, "", kNow).error(),
        kErrMarkerMismatch);
  }
  {
    // A damaged copy fails; the other copy is no fallback.
    Repo repo;
    put(repo.store, kMainName, "{\"formatVersion\": 1");
    put(repo.store, kRecoveryName, text);
    EXPECT_TRUE(Load(ctx, repo.store).error());
    // Puts are write-once and the first store already has a main copy, so the second case needs a
    // store of its own.
    Repo repo2;
    Metadata v2 = k.record;
    v2.format_version = 2;
    // EncodeMetadata does not validate, which makes it possible to write a version 2 file here.
    put(repo2.store, kMainName, *EncodeMetadata(v2));
    EXPECT_EQ(Load(ctx, repo2.store).error(), kErrInvalidMetadata);
  }
}

TEST(KeyFileTest, FailedWriteLeavesFirstCopyAndIsRepairedLater) {
  base::Context ctx;
  Repo repo;
  // The recovery copy is the second put, so refusing it leaves the main copy in place.
  FailingPuts failing(repo.store, std::string(kRecoveryName));
  auto r = Ensure(ctx, failing, "repo-4", "pw", "", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FailingPuts::kFull);
  ASSERT_TRUE(std::filesystem::exists(repo.Path(kMainName)));
  EXPECT_FALSE(std::filesystem::exists(repo.Path(kRecoveryName)));
  auto loaded = Load(ctx, repo.store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->missing,
            std::vector<std::string>{std::string(kRecoveryName)});
  // The failed call returned no master key text, so the password has to open the surviving main
  // copy. The missing copy is then made from that record, not from a new key.
  auto fixed = Ensure(ctx, repo.store, "repo-4", "pw", "", kNow);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(repo.ReadFile(kRecoveryName), repo.ReadFile(kMainName));
}

TEST(KeyFileTest, Material) {
  const KeyResult& k = Shared().none;
  auto a = Material(k.master_key_text, "identity-key");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunk_key.size(), 32u);
  EXPECT_EQ(a->chunk_nonce.size(), 32u);
  EXPECT_EQ(a->path_key.size(), 32u);
  EXPECT_EQ(a->object_id_key.size(), 32u);
  EXPECT_EQ(a->key_id, 1u);
  EXPECT_NE(a->chunk_key, a->chunk_nonce);
  EXPECT_NE(a->chunk_key, a->path_key);
  EXPECT_FALSE(a->Validate());
  // The same text gives the same keys; the chunk keys hash the text itself.
  auto b = Material(k.master_key_text, "identity-key");
  EXPECT_EQ(a->chunk_key, b->chunk_key);
  EXPECT_EQ(a->object_id_key, b->object_id_key);
  // The hash input is the 10-character label followed by the 43 characters of the text, 53 bytes
  // in all, and not the 32 decoded key bytes.
  base::Sha256Hasher h;
  h.Update(std::string_view("chunkkey01"));
  h.Update(k.master_key_text);
  auto want = h.Finish();
  EXPECT_EQ(a->chunk_key, std::vector<uint8_t>(want.begin(), want.end()));
  // The object-ID key is neither the identity's key nor computable from it
  // alone, and depends on both inputs.
  std::string id_key = "identity-key";
  EXPECT_NE(a->object_id_key,
            std::vector<uint8_t>(id_key.begin(), id_key.end()));
  EXPECT_NE(Material(k.master_key_text, "other-identity")->object_id_key,
            a->object_id_key);
  // Same repository ID, but New draws a fresh random master key, so every key compared below must
  // change.
  auto other = New("repo-1", "x", "", kNow);
  auto c = Material(other->master_key_text, "identity-key");
  EXPECT_NE(c->chunk_key, a->chunk_key);
  EXPECT_NE(c->path_key, a->path_key);
  EXPECT_NE(c->object_id_key, a->object_id_key);
  // Empty, too short, two characters too long, and the right length with characters outside the
  // alphabet: each is reported as an invalid password and not as a decoding error.
  for (std::string bad : {std::string(""), std::string("abc"),
                          k.master_key_text + "AA", std::string(43, '*')}) {
    auto r = Material(bad, "identity-key");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kErrPasswordInvalid);
  }
}

}  // namespace
}  // namespace reduvoduvi::repositoryencryption
