/*
 * Gives the program its own definitions of the OpenSSL functions it calls, each a thin forwarder
 * to the real one inside libcrypto. On its first call a forwarder asks Symbol for its target and
 * keeps the pointer in a static; Symbol takes the library handle from Load, which makes one load
 * attempt per process and remembers the outcome. Later calls go straight through the stored
 * pointer. A forwarder that cannot get its target ends the process through Die instead of
 * returning a made-up result, while LoadError goes through the same Load but only reports, so a
 * caller can ask first.
 */
#include "extras/lazycrypto/lazycrypto.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Outcome of the one load attempt: either handle is set and error stays empty, or handle is null
// and error says why.
struct Library {
  void* handle = nullptr;
  std::string error;
};

// Loaded once, on the first call of any forwarder; never unloaded (OpenSSL
// objects may live until exit).
const Library& Load() {
  // A function-local static is initialised exactly once even if several threads arrive together;
  // the others wait. A failed attempt is stored just the same, so later calls do not try dlopen
  // again.
  static const Library lib = [] {
    Library l;
    // RTLD_NOW resolves the library's references here, so a broken dependency shows up as a load
    // error and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the global
    // scope, where they would share names with the forwarders below.
    l.handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      // dlerror clears its state when read and may reuse its buffer, so it is called once and the
      // text is copied. It can also return null, from which a std::string must not be built.
      const char* why = dlerror();
      l.error = why != nullptr ? why : "libcrypto.so.3: cannot be loaded";
    }
    return l;
  }();
  return lib;
}

// abort runs no destructors or exit handlers. Because this does not return, code after a call to
// it can rely on the failed condition being false.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tessarine: %s\n", what);
  std::abort();
}

// Searches the handle from Load and not the global scope, where a lookup could find the forwarder
// of the same name and make it call itself. The result is non-null, since a missing library or
// symbol aborts.
void* Symbol(const char* name) {
  const Library& l = Load();
  if (l.handle == nullptr) Die(l.error.c_str());
  void* sym = dlsym(l.handle, name);
  if (sym == nullptr) {
    std::string why = std::string("libcrypto.so.3: no symbol ") + name;
    Die(why.c_str());
  }
  return sym;
}

}  // namespace

namespace lazycrypto {

// Starts the load just as a forwarder would, but hands back a copy of the stored message instead
// of aborting.
std::string LoadError() { return Load().error; }

}  // namespace lazycrypto

// One forwarder per OpenSSL function the program calls. Each looks its
// target up once; the declarations in the OpenSSL headers make the compiler
// check every signature here.
#define TESS_FORWARD(ret, name, params, args)                                  \
  ret name params {                                                            \
    static const auto fn = reinterpret_cast<decltype(&::name)>(Symbol(#name)); \
    return fn args;                                                            \
  }

extern "C" {

// Parameters and arguments each come in their own parentheses so that their commas do not split
// the macro's arguments. This entry becomes a CRYPTO_memcmp whose first call sets fn from
// Symbol("CRYPTO_memcmp") and which then returns fn(a, b, len). Void functions fit the same form,
// since C++ allows returning a void call.
TESS_FORWARD(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len),
             (a, b, len))
TESS_FORWARD(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
TESS_FORWARD(void, ERR_clear_error, (void), ())
TESS_FORWARD(unsigned long, ERR_get_error, (void), ())
TESS_FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len),
             (e, buf, len))
TESS_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

TESS_FORWARD(const EVP_MD*, EVP_sha1, (void), ())
TESS_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
TESS_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
TESS_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TESS_FORWARD(int, EVP_DigestInit_ex,
             (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
             (ctx, type, impl))
TESS_FORWARD(int, EVP_DigestUpdate,
             (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
TESS_FORWARD(int, EVP_DigestFinal_ex,
             (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
             (ctx, md, s))
TESS_FORWARD(int, EVP_Digest,
             (const void* data, size_t count, unsigned char* md,
              unsigned int* size, const EVP_MD* type, ENGINE* impl),
             (data, count, md, size, type, impl))
TESS_FORWARD(unsigned char*, HMAC,
             (const EVP_MD* evp_md, const void* key, int key_len,
              const unsigned char* data, size_t data_len, unsigned char* md,
              unsigned int* md_len),
             (evp_md, key, key_len, data, data_len, md, md_len))

TESS_FORWARD(EVP_MAC*, EVP_MAC_fetch,
             (OSSL_LIB_CTX * libctx, const char* algorithm,
              const char* properties),
             (libctx, algorithm, properties))
TESS_FORWARD(void, EVP_MAC_free, (EVP_MAC * mac), (mac))
TESS_FORWARD(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
TESS_FORWARD(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
TESS_FORWARD(int, EVP_MAC_init,
             (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen,
              const OSSL_PARAM params[]),
             (ctx, key, keylen, params))
TESS_FORWARD(int, EVP_MAC_update,
             (EVP_MAC_CTX * ctx, const unsigned char* data, size_t datalen),
             (ctx, data, datalen))
TESS_FORWARD(int, EVP_MAC_final,
             (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl,
              size_t outsize),
             (ctx, out, outl, outsize))
TESS_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_utf8_string,
             (const char* key, char* buf, size_t bsize), (key, buf, bsize))
TESS_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())

TESS_FORWARD(const EVP_CIPHER*, EVP_aes_128_gcm, (void), ())
TESS_FORWARD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
TESS_FORWARD(const EVP_CIPHER*, EVP_chacha20_poly1305, (void), ())
TESS_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
TESS_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
TESS_FORWARD(int, EVP_CIPHER_CTX_ctrl,
             (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
             (ctx, type, arg, ptr))
TESS_FORWARD(int, EVP_EncryptInit_ex,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, impl, key, iv))
TESS_FORWARD(int, EVP_EncryptUpdate,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl,
              const unsigned char* in, int inl),
             (ctx, out, outl, in, inl))
TESS_FORWARD(int, EVP_EncryptFinal_ex,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
             (ctx, out, outl))
TESS_FORWARD(int, EVP_DecryptInit_ex,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, impl, key, iv))
TESS_FORWARD(int, EVP_DecryptUpdate,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl,
              const unsigned char* in, int inl),
             (ctx, out, outl, in, inl))
TESS_FORWARD(int, EVP_DecryptFinal_ex,
             (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
             (ctx, outm, outl))

TESS_FORWARD(X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* ctx),
             (ctx))
TESS_FORWARD(void, X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int s),
             (ctx, s))
TESS_FORWARD(int, X509_digest,
             (const X509* data, const EVP_MD* type, unsigned char* md,
              unsigned int* len),
             (data, type, md, len))

}  // extern "C"
