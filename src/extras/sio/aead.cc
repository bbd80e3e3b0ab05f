/*
 * Seals and opens single messages with AES-GCM or ChaCha20-Poly1305 through OpenSSL's EVP calls,
 * and computes HChaCha20 by hand to widen short keys. New() checks suite and key and prepares the
 * encryption context; the decryption context is made by the first Open(). Both contexts keep
 * cipher and key between calls, so Seal() and Open() set only a fresh nonce. Because a call
 * changes its context, threads must not share one object and use Clone() instead. The caller has
 * to supply a nonce that is not reused for sealing under the same key.
 */
#include "extras/sio/aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace sio {

namespace {

// c must lie between 1 and 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// The additions are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = Rotl(d, 16);
  c += d;
  b ^= c;
  b = Rotl(b, 12);
  a += b;
  d ^= a;
  d = Rotl(d, 8);
  c += d;
  b ^= c;
  b = Rotl(b, 7);
}

// Reads little-endian whatever the machine's byte order: the bytes 09 00 00 00 give 9.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The OpenSSL error queue as text, cleared; for the rare construction
// failures only.
std::string OpenSSLErrorText() {
  // Takes the oldest queued error and drops the rest, so that leftovers do not turn up in the text
  // of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> input) {
  // The state is a 4 by 4 matrix stored by rows: the ChaCha constants, two rows of key, one row of
  // input.
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(input.data() + 4 * i);
  // Each pass is a double round, four column steps and then four diagonal steps, so ten passes
  // make the 20 rounds.
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  // HChaCha20 keeps the first and last rows without the feed-forward.
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  return out;
}

// Sole owner of one EVP context. EVP_CIPHER_CTX_free accepts null, so a Ctx whose allocation
// failed can be destroyed like any other.
struct Aead::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

Aead::Aead(uint8_t suite, std::vector<uint8_t> key)
    : suite_(suite), key_(std::move(key)) {}

// Wipes the key bytes before the vector gives its memory back.
Aead::~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {

// Expects a suite that New() has already checked: whatever is not 0 is taken as ChaCha20-Poly1305.
const EVP_CIPHER* CipherFor(uint8_t suite, size_t key_len) {
  if (suite == 0) {
    return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  }
  return EVP_chacha20_poly1305();
}

// Declared ahead of its body because New() and Clone() come first.
base::Result<std::unique_ptr<Aead::Ctx>> NewCtx(uint8_t suite,
                                                const std::vector<uint8_t>& key,
                                                bool encrypt);

}  // namespace

base::Result<std::unique_ptr<Aead>> Aead::New(uint8_t suite,
                                              std::span<const uint8_t> key) {
  if (suite > 1) return base::Fail(base::NewError("sio: unknown cipher suite"));
  if (key.size() != 16 && key.size() != 32) {
    return base::Fail(base::NewError("sio: invalid key size"));
  }
  std::vector<uint8_t> k(key.begin(), key.end());
  // After widening, key_ holds 32 bytes, so Clone() can pass it on as it is and must not widen it
  // again. The temporary copies are wiped as soon as k has its own.
  if (suite == 1 && key.size() == 16) {
    std::array<uint8_t, 32> padded{};
    std::memcpy(padded.data(), key.data(), 16);
    std::array<uint8_t, 16> in{};
    in[15] = 1;
    auto wide = HChaCha20(padded, in);
    k.assign(wide.begin(), wide.end());
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(wide.data(), wide.size());
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Aead> a(new Aead(suite, std::move(k)));
  auto enc = NewCtx(suite, a->key_, true);
  if (!enc) return base::Fail(enc.error());
  a->enc_ = std::move(*enc);
  return a;
}

// Builds a new encryption context from the stored key instead of copying the existing one, so the
// clone shares no state with this object.
base::Result<std::unique_ptr<Aead>> Aead::Clone() const {
  std::unique_ptr<Aead> a(new Aead(suite_, key_));
  auto enc = NewCtx(suite_, a->key_, true);
  if (!enc) return base::Fail(enc.error());
  a->enc_ = std::move(*enc);
  return a;
}

namespace {

base::Result<std::unique_ptr<Aead::Ctx>> NewCtx(uint8_t suite,
                                                const std::vector<uint8_t>& key,
                                                bool encrypt) {
  auto c = std::make_unique<Aead::Ctx>();
  c->ctx = EVP_CIPHER_CTX_new();
  if (c->ctx == nullptr) {
    return base::Fail(base::NewError("sio: cipher: " + OpenSSLErrorText()));
  }
  const EVP_CIPHER* cipher = CipherFor(suite, key.size());
  int ok = encrypt
               ? EVP_EncryptInit_ex(c->ctx, cipher, nullptr, nullptr, nullptr)
               : EVP_DecryptInit_ex(c->ctx, cipher, nullptr, nullptr, nullptr);
  if (ok == 1) {
    // The length needs a cipher, and a nonce needs the length, so the setup goes cipher, nonce
    // length, key. The nonce itself follows in each Seal() or Open().
    ok = EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_AEAD_SET_IVLEN,
                             int(kAeadNonceSize), nullptr);
  }
  if (ok == 1) {
    ok =
        encrypt
            ? EVP_EncryptInit_ex(c->ctx, nullptr, nullptr, key.data(), nullptr)
            : EVP_DecryptInit_ex(c->ctx, nullptr, nullptr, key.data(), nullptr);
  }
  if (ok != 1) {
    return base::Fail(base::NewError("sio: cipher: " + OpenSSLErrorText()));
  }
  return c;
}

// EVP lengths are int; packages and sealed records stay far below INT_MAX,
// but bigger inputs go through in slices so nothing is truncated.
bool UpdateAll(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out,
               const uint8_t* in, size_t len) {
  // An empty input makes no EVP call and succeeds. A null out marks additional data, which is
  // authenticated but yields no output.
  while (len > 0) {
    int step = len > size_t(INT_MAX / 2) ? INT_MAX / 2 : int(len);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, step)
                     : EVP_DecryptUpdate(ctx, out, &outl, in, step);
    // Both suites work as stream ciphers, so each slice must yield as many bytes as it took in;
    // otherwise out and in would drift apart.
    if (ok != 1 || outl != step) return false;
    if (out != nullptr) out += step;
    in += step;
    len -= size_t(step);
  }
  return true;
}

}  // namespace

base::Error Aead::Seal(std::span<const uint8_t, kAeadNonceSize> nonce,
                       std::span<const uint8_t> aad,
                       std::span<const uint8_t> plain, std::span<uint8_t> out) {
  if (out.size() != plain.size() + kAeadTagSize) {
    return base::NewError("sio: seal: output size");
  }
  EVP_CIPHER_CTX* ctx = enc_->ctx;
  int outl = 0;
  // Null cipher and key keep those already set and replace only the nonce. Additional data must go
  // in before the text, and the tag can be fetched only after the final call, which adds no bytes
  // of its own.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       !UpdateAll(ctx, true, nullptr, aad.data(), aad.size())) ||
      !UpdateAll(ctx, true, out.data(), plain.data(), plain.size()) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize),
                          out.data() + plain.size()) != 1) {
    return base::NewError("sio: seal: " + OpenSSLErrorText());
  }
  return {};
}

bool Aead::Open(std::span<const uint8_t, kAeadNonceSize> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                std::span<uint8_t> out) {
  // Exactly 16 bytes is valid input: a tag over an empty text, with an empty out.
  if (sealed.size() < kAeadTagSize ||
      out.size() != sealed.size() - kAeadTagSize) {
    return false;
  }
  // Objects that only seal do not pay for a second context.
  if (!dec_) {
    auto d = NewCtx(suite_, key_, false);
    if (!d) return false;
    dec_ = std::move(*d);
  }
  EVP_CIPHER_CTX* ctx = dec_->ctx;
  size_t n = sealed.size() - kAeadTagSize;
  // The tag is copied first: out may overlap sealed.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  int outl = 0;
  // The plaintext is written to out before the final call compares the tag, so out means nothing
  // until this whole chain has succeeded.
  bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      (aad.empty() || UpdateAll(ctx, false, nullptr, aad.data(), aad.size())) &&
      UpdateAll(ctx, false, out.data(), sealed.data(), n) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) ==
          1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n, &outl) == 1;
  if (!ok) {
    // A wrong tag is an expected answer, so its traces must not stay queued for the next
    // OpenSSLErrorText().
    ERR_clear_error();
    // No unauthenticated plaintext stays behind.
    OPENSSL_cleanse(out.data(), out.size());
  }
  return ok;
}

bool HasHardwareAES() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has =
      __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#else
  // On other processors the answer is no, which puts ChaCha20-Poly1305 first in the default order.
  return false;
#endif
}

base::Error SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so requests go in steps of at most 1 MiB: 2.5 MiB takes
    // steps of 1, 1 and 0.5. After an error the buffer may be partly filled and must not be used.
    size_t step = std::min<size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, int(step)) != 1) {
      return base::NewError("crypto/rand: " + OpenSSLErrorText());
    }
    done += step;
  }
  return {};
}

}  // namespace sio
