#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "extras/argon2/argon2.h"
#include "extras/sio/aead.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::repositoryencryption {

constexpr base::Sentinel kErrInvalidMetadata{
    "reduvoduvi encryption: invalid repository encryption metadata"};
constexpr base::Sentinel kErrUnsupportedMetadata{
    "reduvoduvi encryption: unsupported repository encryption metadata"};
constexpr base::Sentinel kErrIncompleteMetadata{
    "reduvoduvi encryption: repository encryption metadata is incomplete"};
constexpr base::Sentinel kErrPasswordRequired{
    "reduvoduvi encryption: repository password required"};
constexpr base::Sentinel kErrPasswordInvalid{
    "reduvoduvi encryption: repository password invalid"};
constexpr base::Sentinel kErrMarkerMismatch{
    "reduvoduvi encryption: marker mismatch"};
constexpr base::Sentinel kErrPathModeConflict{
    "reduvoduvi encryption: path encryption mode conflict"};

namespace {

// Fixed for a repository's whole life: a key file opens only with the
// labels that wrote it.
constexpr std::string_view kPasswordVerifierLabel =
    "tessarine password verifier v01";
constexpr std::string_view kMasterKeyVerifierLabel =
    "tessarine master key verifier v01";
constexpr std::string_view kWrapLabel = "tessarine wrapped key v1";
constexpr std::string_view kChunkKeyLabel = "chunkkey01";
constexpr std::string_view kChunkNonceLabel = "chunknonce01";
constexpr std::string_view kPathKeyLabel = "pathkey01";
constexpr std::string_view kObjectIDKeyLabel = "tessarine object id key v1";
static_assert(kPasswordVerifierLabel.size() == 31);
static_assert(kMasterKeyVerifierLabel.size() == 33);
static_assert(kWrapLabel.size() == 24);
static_assert(kChunkKeyLabel.size() == 10);
static_assert(kChunkNonceLabel.size() == 12);
static_assert(kPathKeyLabel.size() == 9);

constexpr size_t kSaltSize = 16;
constexpr size_t kMasterKeySize = 32;
constexpr size_t kWrapNonceSize = 12;
// A key file is a few hundred bytes; anything far bigger is not one.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A secret that wipes itself.
struct Secret {
  std::array<uint8_t, 32> b{};
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// Base64url text of HMAC-SHA256 under key over label, 0, repoID.
std::string Verifier(std::span<const uint8_t> key, std::string_view label,
                     std::string_view repoID) {
  base::HmacSha256Hasher h(base::AsChars(key));
  h.Update(label);
  h.Update(std::string_view("\0", 1));
  h.Update(repoID);
  auto d = h.Finish();
  return base::Base64RawURLEncode(std::span<const uint8_t>(d));
}

base::Error DeriveKEK(std::string_view password, std::span<const uint8_t> salt,
                      Secret* out) {
  argon2::Status st = argon2::Argon2id(
      {.passes = kArgon2Passes,
       .memory_kib = kArgon2MemoryKiB,
       .lanes = kArgon2Lanes},
      std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(password.data()), password.size()),
      salt, out->b);
  if (st != argon2::Status::kOk) {
    return base::NewError(std::string("reduvoduvi encryption: argon2id: ") +
                          std::string(argon2::StatusText(st)));
  }
  return {};
}

bool VerifierEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Reads a named copy whole into *data; false when it does not exist.
base::Result<bool> ReadCopy(const base::Context& ctx,
                            blobstore::NamedBlobStore& store,
                            std::string_view name, std::string* out) {
  auto r = store.GetNamed(ctx, name);
  if (!r) {
    if (base::Is(r.error(), blobstore::kErrObjectNotFound)) return false;
    return base::Fail(r.error());
  }
  std::string& data = *out;
  base::Error read_err;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(base::AsChars(std::span<const uint8_t>(buf.data(), *n)));
    if (data.size() > kMaxKeyFileBytes) {
      read_err = format::WithDetail(kErrInvalidMetadata,
                                    std::string(name) + " is too large");
      break;
    }
  }
  base::Error close_err = (*r)->Close();
  if (read_err) return base::Fail(read_err);
  if (close_err) return base::Fail(close_err);
  return true;
}

base::Error WriteCopy(const base::Context& ctx,
                      blobstore::NamedBlobStore& store, std::string_view name,
                      const Metadata& m) {
  auto text = EncodeMetadata(m);
  if (!text) return text.error();
  format::BytesReader r(Bytes(*text));
  return store.PutNamed(ctx, name, r);
}

std::string NormalizedPathMode(std::string_view mode) {
  std::string_view t = base::TrimSpace(mode);
  return t.empty() ? std::string(kPathModeNone) : std::string(t);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Metadata& m) {
  w.BeginObject();
  w.Field("formatVersion", m.format_version);
  w.Field("kind", m.kind);
  w.Field("repoID", m.repo_id);
  w.Field("encryptionMode", m.encryption_mode);
  w.FieldOmitEmpty("contentEncryptionMode", m.content_encryption_mode);
  w.FieldOmitEmpty("pathEncryptionMode", m.path_encryption_mode);
  w.Field("kdf", m.kdf);
  w.Field("salt", m.salt);
  w.Field("keyID", m.key_id);
  w.Field("passwordVerifier", m.password_verifier);
  w.Field("wrappedMasterKey", m.wrapped_master_key);
  w.Field("masterKeyVerifier", m.master_key_verifier);
  w.Field("createdAtUnixNano", m.created_at_unix_nano);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Metadata& m) {
  f.Field("formatVersion", &m.format_version);
  f.Field("kind", &m.kind);
  f.Field("repoID", &m.repo_id);
  f.Field("encryptionMode", &m.encryption_mode);
  f.Field("contentEncryptionMode", &m.content_encryption_mode);
  f.Field("pathEncryptionMode", &m.path_encryption_mode);
  f.Field("kdf", &m.kdf);
  f.Field("salt", &m.salt);
  f.Field("keyID", &m.key_id);
  f.Field("passwordVerifier", &m.password_verifier);
  f.Field("wrappedMasterKey", &m.wrapped_master_key);
  f.Field("masterKeyVerifier", &m.master_key_verifier);
  f.Field("createdAtUnixNano", &m.created_at_unix_nano);
}

base::Result<std::string> EncodeMetadata(const Metadata& m) {
  auto text = base::MarshalJson(m, base::kJsonIndented);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

base::Error ValidatePathMode(std::string_view mode) {
  std::string_view t = base::TrimSpace(mode);
  if (t.empty() || t == kPathModeNone || t == kPathModeIndexV1) return {};
  return base::NewError(
      "reduvoduvi encryption: unsupported path encryption mode " +
      base::Quote(mode));
}

void Normalize(Metadata* m) {
  if (m == nullptr) return;
  m->encryption_mode = std::string(base::TrimSpace(m->encryption_mode));
  m->content_encryption_mode =
      std::string(base::TrimSpace(m->content_encryption_mode));
  m->path_encryption_mode =
      std::string(base::TrimSpace(m->path_encryption_mode));
  if (m->path_encryption_mode.empty()) m->path_encryption_mode = kPathModeNone;
  if (m->content_encryption_mode.empty()) {
    m->content_encryption_mode = m->encryption_mode;
  }
  if (m->encryption_mode.empty())
    m->encryption_mode = m->content_encryption_mode;
}

base::Error Validate(const Metadata& record) {
  Metadata m = record;
  Normalize(&m);
  if (m.format_version != 1 || m.kind != kKind ||
      base::TrimSpace(m.repo_id).empty()) {
    return kErrInvalidMetadata;
  }
  if (m.encryption_mode != kModeDareV2 ||
      m.content_encryption_mode != kModeDareV2 || m.kdf != kKDFArgon2id) {
    return kErrUnsupportedMetadata;
  }
  if (base::Error err = ValidatePathMode(m.path_encryption_mode)) return err;
  if (m.salt.empty() || m.password_verifier.empty() ||
      m.wrapped_master_key.empty() || m.master_key_verifier.empty()) {
    return kErrIncompleteMetadata;
  }
  return {};
}

base::Result<KeyResult> New(std::string_view repoID, std::string_view password,
                            std::string_view pathMode, base::Time now) {
  std::string_view repo = base::TrimSpace(repoID);
  std::string_view pw = base::TrimSpace(password);
  if (repo.empty() || pw.empty()) return base::Fail(kErrPasswordRequired);
  std::string mode = NormalizedPathMode(pathMode);
  if (base::Error err = ValidatePathMode(mode)) return base::Fail(err);

  std::array<uint8_t, kSaltSize> salt;
  if (base::Error err = base::RandomBytes(salt)) return base::Fail(err);
  Secret master;
  if (base::Error err = base::RandomBytes(master.b)) return base::Fail(err);

  Secret kek;
  if (base::Error err = DeriveKEK(pw, salt, &kek)) return base::Fail(err);

  std::array<uint8_t, kWrapNonceSize + kMasterKeySize + sio::kAeadTagSize>
      wrapped;
  if (base::Error err =
          base::RandomBytes(std::span(wrapped).first(kWrapNonceSize))) {
    return base::Fail(err);
  }
  auto aead = sio::Aead::New(sio::kAES256GCM, kek.b);
  if (!aead) return base::Fail(aead.error());
  if (base::Error err = (*aead)->Seal(
          std::span<const uint8_t, 12>(wrapped.data(), 12), Bytes(kWrapLabel),
          master.b, std::span(wrapped).subspan(kWrapNonceSize))) {
    return base::Fail(err);
  }

  KeyResult out;
  Metadata& m = out.record;
  m.format_version = 1;
  m.kind = kKind;
  m.repo_id = repo;
  m.encryption_mode = kModeDareV2;
  m.content_encryption_mode = kModeDareV2;
  m.path_encryption_mode = mode;
  m.kdf = kKDFArgon2id;
  m.salt = base::Base64RawURLEncode(std::span<const uint8_t>(salt));
  m.key_id = 1;
  m.password_verifier = Verifier(kek.b, kPasswordVerifierLabel, repo);
  m.wrapped_master_key =
      base::Base64RawURLEncode(std::span<const uint8_t>(wrapped));
  m.master_key_verifier = Verifier(master.b, kMasterKeyVerifierLabel, repo);
  m.created_at_unix_nano = now.UnixNanos();
  out.master_key_text =
      base::Base64RawURLEncode(std::span<const uint8_t>(master.b));
  return out;
}

base::Result<LoadResult> Load(const base::Context& ctx,
                              blobstore::NamedBlobStore& store) {
  LoadResult out;
  std::vector<Metadata> kept;
  for (std::string_view name : {kMainName, kRecoveryName}) {
    std::string data;
    auto found = ReadCopy(ctx, store, name, &data);
    if (!found) return base::Fail(found.error());
    if (!*found) {
      out.missing.emplace_back(name);
      continue;
    }
    Metadata m;
    base::JsonReadOptions opts;
    opts.max_bytes = kMaxKeyFileBytes;
    if (base::Error err = base::DecodeJson(data, &m, opts)) {
      return base::Fail(err);
    }
    Normalize(&m);
    if (base::Error err = Validate(m)) return base::Fail(err);
    kept.push_back(std::move(m));
  }
  if (kept.empty()) return base::Fail(blobstore::kErrObjectNotFound);
  for (size_t i = 1; i < kept.size(); ++i) {
    if (!(kept[i] == kept[0])) return base::Fail(kErrMarkerMismatch);
  }
  out.record = std::move(kept[0]);
  return out;
}

base::Error Create(const base::Context& ctx, blobstore::NamedBlobStore& store,
                   const Metadata& record) {
  for (std::string_view name : {kMainName, kRecoveryName}) {
    if (base::Error err = WriteCopy(ctx, store, name, record)) return err;
  }
  return {};
}

base::Result<KeyResult> Ensure(const base::Context& ctx,
                               blobstore::NamedBlobStore& store,
                               std::string_view repoID,
                               std::string_view password,
                               std::string_view pathMode, base::Time now) {
  auto loaded = Load(ctx, store);
  if (!loaded) {
    if (!base::Is(loaded.error(), blobstore::kErrObjectNotFound)) {
      return base::Fail(loaded.error());
    }
    auto created = New(repoID, password, pathMode, now);
    if (!created) return created;
    if (base::Error err = Create(ctx, store, created->record)) {
      return base::Fail(err);
    }
    return created;
  }
  // An explicit request for another mode must not be dropped silently: the
  // caller would believe its paths are sealed (or readable) when they are
  // not.
  if (!base::TrimSpace(pathMode).empty()) {
    if (base::Error err = ValidatePathMode(pathMode)) return base::Fail(err);
    std::string want = NormalizedPathMode(pathMode);
    if (want != loaded->record.path_encryption_mode) {
      return base::Fail(base::WithCauses(
          kErrPathModeConflict.Message() + ": key file has " +
              base::Quote(loaded->record.path_encryption_mode) +
              ", requested " + base::Quote(want),
          {kErrPathModeConflict, blobstore::kErrObjectConflict}));
    }
  }
  auto master = Unlock(password, loaded->record);
  if (!master) return base::Fail(master.error());
  for (const std::string& name : loaded->missing) {
    if (base::Error err = WriteCopy(ctx, store, name, loaded->record)) {
      return base::Fail(err);
    }
  }
  return KeyResult{std::move(*master), std::move(loaded->record)};
}

base::Result<std::string> Unlock(std::string_view secret,
                                 const Metadata& record) {
  if (base::Error err = Validate(record)) return base::Fail(err);
  std::string_view s = base::TrimSpace(secret);
  if (s.empty()) return base::Fail(kErrPasswordRequired);

  if (auto raw = base::Base64RawURLDecode(s);
      raw && raw->size() == kMasterKeySize) {
    std::string v =
        Verifier(Bytes(*raw), kMasterKeyVerifierLabel, record.repo_id);
    OPENSSL_cleanse(raw->data(), raw->size());
    if (VerifierEqual(v, record.master_key_verifier)) return std::string(s);
  }

  auto salt = base::Base64RawURLDecode(record.salt);
  if (!salt) {
    return base::Fail(base::WithCause(
        "reduvoduvi encryption: decode salt: " + salt.error().Message(),
        salt.error()));
  }
  Secret kek;
  if (base::Error err = DeriveKEK(s, Bytes(*salt), &kek))
    return base::Fail(err);
  if (!VerifierEqual(Verifier(kek.b, kPasswordVerifierLabel, record.repo_id),
                     record.password_verifier)) {
    return base::Fail(kErrPasswordInvalid);
  }
  auto wrapped = base::Base64RawURLDecode(record.wrapped_master_key);
  if (!wrapped) {
    return base::Fail(
        base::WithCause("reduvoduvi encryption: decode wrapped key: " +
                            wrapped.error().Message(),
                        wrapped.error()));
  }
  if (wrapped->size() < kWrapNonceSize + sio::kAeadTagSize) {
    return base::Fail(kErrPasswordInvalid);
  }
  auto aead = sio::Aead::New(sio::kAES256GCM, kek.b);
  if (!aead) return base::Fail(aead.error());
  auto w = Bytes(*wrapped);
  std::vector<uint8_t> master(w.size() - kWrapNonceSize - sio::kAeadTagSize);
  bool ok = (*aead)->Open(std::span<const uint8_t, 12>(w.data(), 12),
                          Bytes(kWrapLabel), w.subspan(kWrapNonceSize), master);
  if (!ok || master.size() != kMasterKeySize) {
    OPENSSL_cleanse(master.data(), master.size());
    return base::Fail(kErrPasswordInvalid);
  }
  std::string text = base::Base64RawURLEncode(std::span<const uint8_t>(master));
  OPENSSL_cleanse(master.data(), master.size());
  return text;
}

base::Result<crypto::Material> Material(std::string_view masterKeyText,
                                        std::string_view objectIDKeyText) {
  auto raw = base::Base64RawURLDecode(base::TrimSpace(masterKeyText));
  if (!raw || raw->size() != kMasterKeySize) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return base::Fail(kErrPasswordInvalid);
  }
  // The three keys hash the text exactly as passed.
  auto derive = [&](std::string_view label) {
    base::Sha256Hasher h;
    h.Update(label);
    h.Update(masterKeyText);
    auto d = h.Finish();
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  crypto::Material m;
  m.chunk_key = derive(kChunkKeyLabel);
  m.chunk_nonce = derive(kChunkNonceLabel);
  m.path_key = derive(kPathKeyLabel);
  base::HmacSha256Hasher oid(*raw);
  oid.Update(kObjectIDKeyLabel);
  oid.Update(std::string_view("\0", 1));
  oid.Update(objectIDKeyText);
  auto k = oid.Finish();
  m.object_id_key.assign(k.begin(), k.end());
  m.key_id = 1;
  OPENSSL_cleanse(raw->data(), raw->size());
  return m;
}

}  // namespace reduvoduvi::repositoryencryption
