// libcrypto, loaded on first use.
//
// The program links the OpenSSL functions it calls from here rather than
// from libcrypto: each one loads libcrypto.so.3 the first time any of them
// is called and forwards to it. Mapping, relocating and binding libcrypto
// cost every process start-up several milliseconds, and a query or a
// listing never encrypts, signs or hashes anything large (small SHA-256
// digests are plain code: base/sha256.h). Tests and benchmarks link
// libcrypto itself. Include the OpenSSL headers as usual; this header only
// adds the load check.
//
// A library loaded later that needs libcrypto (libcurl through libssl,
// libssh) finds this same copy already loaded, so the process holds one
// OpenSSL whose objects every caller shares.
#ifndef TESSARINE_EXTRAS_LAZYCRYPTO_LAZYCRYPTO_H_
#define TESSARINE_EXTRAS_LAZYCRYPTO_LAZYCRYPTO_H_

#include <string>

namespace lazycrypto {

// Loads libcrypto now if it is not loaded yet; empty when it is usable,
// otherwise the loader's message. A forwarder called when libcrypto cannot
// be loaded prints that message and aborts: there is no sound answer to
// give in its place (as when the dynamic loader cannot find a library the
// program was linked with).
std::string LoadError();

}  // namespace lazycrypto

#endif  // TESSARINE_EXTRAS_LAZYCRYPTO_LAZYCRYPTO_H_
