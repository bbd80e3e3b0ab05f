#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/sha256.h"

namespace base {
namespace {

// OpenSSL failures here mean memory exhaustion or a broken library; there is
// no sound digest to return, so stop rather than hand out a wrong one.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

// Inputs up to this size are hashed by PlainSha256: starting OpenSSL (its
// configuration, providers and method tables) costs a process more than
// hashing a few kilobytes in plain code, and the short commands that hash
// only small records (a query's page cursor, the search policy, index
// descriptors) then never start it. Larger inputs go to OpenSSL, whose
// processor-specific code is several times faster.
constexpr size_t kPlainSha256Max = 4096;

struct Sha256Hasher::Impl {
  // Until more than kPlainSha256Max bytes have come, they are kept here and
  // OpenSSL is not touched; past that, ctx holds the digest of everything.
  std::string pending;
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Reset() {
  impl_->pending.clear();
  if (impl_->ctx != nullptr) {
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
  }
}

void Sha256Hasher::Update(std::string_view data) {
  if (impl_->ctx == nullptr) {
    if (impl_->pending.size() + data.size() <= kPlainSha256Max) {
      impl_->pending.append(data);
      return;
    }
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr) std::abort();
    Check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
    Check(EVP_DigestUpdate(impl_->ctx, impl_->pending.data(),
                           impl_->pending.size()));
    impl_->pending.clear();
  }
  Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()));
}

Sha256Digest Sha256Hasher::Finish() {
  if (impl_->ctx == nullptr) return PlainSha256(impl_->pending);
  Sha256Digest d;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(impl_->ctx, d.data(), &n));
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  if (data.size() <= kPlainSha256Max) return PlainSha256(data);
  Sha256Digest d;
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(),
                   nullptr));
  return d;
}

struct HmacSha256Hasher::Impl {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

HmacSha256Hasher::HmacSha256Hasher(std::string_view key)
    : impl_(std::make_unique<Impl>()) {
  impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!impl_->mac) std::abort();
  impl_->ctx = EVP_MAC_CTX_new(impl_->mac);
  if (!impl_->ctx) std::abort();
  impl_->key.assign(key);
  Reset();
}
HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept =
    default;

void HmacSha256Hasher::Reset() {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* k =
      impl_->key.empty()
          ? kEmpty
          : reinterpret_cast<const unsigned char*>(impl_->key.data());
  Check(EVP_MAC_init(impl_->ctx, k, impl_->key.size(), params));
}

void HmacSha256Hasher::Update(std::string_view data) {
  Check(EVP_MAC_update(impl_->ctx,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()));
}

Sha256Digest HmacSha256Hasher::Finish() {
  Sha256Digest d;
  size_t n = 0;
  Check(EVP_MAC_final(impl_->ctx, d.data(), &n, d.size()));
  return d;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  HmacSha256Hasher h(key);
  h.Update(data);
  return h.Finish();
}

Error RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; fill large buffers in pieces.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, 1 << 30);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return NewError("crypto/rand: random generator failed");
    }
    done += n;
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (Error e = RandomBytes(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()))) {
    return Fail(e);
  }
  return s;
}

uint32_t RandomUint32() {
  // Temporary names want this once or twice per command: the kernel's
  // generator answers at once, where the library's first use costs
  // milliseconds of set-up.
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) {
    return v;
  }
  uint8_t b[4];
  if (!RandomBytes(b)) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
           uint32_t{b[3]} << 24;
  }
  static thread_local std::random_device rd;
  return rd();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
