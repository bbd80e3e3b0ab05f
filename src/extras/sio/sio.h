// DARE package streams: a byte stream sealed into authenticated, encrypted
// packages (format 2.0, and 1.0 on request) and read back at any plaintext
// offset.
//
// A 2.0 package is a 16-byte header (version 0x20, cipher suite, payload
// length - 1 as u16 LE, 12-byte stream nonce whose top bit of the first byte
// marks the final package), the ciphertext and a 16-byte tag. Every package
// but the last carries 65536 bytes; a package's position is bound into its
// AEAD nonce (the last four nonce bytes XOR its sequence number), so
// dropped, duplicated, reordered or truncated streams fail to open.
#ifndef TESSARINE_EXTRAS_SIO_SIO_H_
#define TESSARINE_EXTRAS_SIO_SIO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace sio {

inline constexpr uint8_t kVersion10 = 0x10;
inline constexpr uint8_t kVersion20 = 0x20;
inline constexpr uint8_t kAES256GCM = 0;
inline constexpr uint8_t kChaCha20Poly1305 = 1;

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayloadSize = 65536;
inline constexpr size_t kMaxPackageSize =
    kHeaderSize + kMaxPayloadSize + kTagSize;
// The largest plaintext a stream may carry (2^48 bytes).
inline constexpr uint64_t kMaxDecryptedSize = uint64_t{1} << 48;

// ---- byte stream interfaces (the io.Writer / io.ReaderAt contracts) ----

struct IoResult {
  size_t n = 0;
  base::Error err;
};

// Write takes all of p or reports why not (n < p.size() implies err).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

// Writers that can be closed; the stream closes its destination on Close
// when the destination is one.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// ReadAt fills p from offset off, or returns fewer bytes and an error
// (base::kEOF at the end of the data). Implementations used by the stream's
// readers from several threads must allow concurrent calls.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual IoResult ReadAt(std::span<uint8_t> p, int64_t off) = 0;
};

// A ReaderAt whose whole contents lie in memory: readers open packages
// straight from it instead of copying them first.
class ContiguousReaderAt : public ReaderAt {
 public:
  virtual std::span<const uint8_t> Contents() const = 0;
};

// A ReaderAt over bytes in memory (the caller keeps them alive).
class BytesReaderAt final : public ContiguousReaderAt {
 public:
  explicit BytesReaderAt(std::span<const uint8_t> data) : data_(data) {}
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  std::span<const uint8_t> Contents() const override { return data_; }

 private:
  std::span<const uint8_t> data_;
};

// A Writer that appends to a byte vector.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<uint8_t>* out) : out_(out) {}
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  std::vector<uint8_t>* out_;
};

// ---- errors ----

// Failures of the package format and of the writer's state. Configuration
// failures and the negative-offset failure are plain errors, so callers can
// tell stream damage from misuse with base::As<sio::Error>.
class Error final : public base::ErrorRep {
 public:
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

extern const base::Sentinel kErrUnknownMinVersion;    // plain
extern const base::Sentinel kErrUnknownMaxVersion;    // plain
extern const base::Sentinel kErrInvalidKeySize;       // plain
extern const base::Sentinel kErrTooManyCipherSuites;  // plain
extern const base::Sentinel kErrUnknownCipherSuite;   // plain
extern const base::Sentinel kErrPayloadSizeTooLarge;  // plain
extern const base::Sentinel kErrNegativePayloadSize;  // plain
extern const base::Sentinel kErrVersionMismatch;      // plain
extern const base::Sentinel kErrNegativeOffset;       // plain
extern const base::Error kErrUnexpectedSize;          // Error
extern const base::Error kErrSealAfterFinal;          // Error
extern const base::Error kErrWriteAfterClose;         // Error
extern const base::Error kErrUnsupportedVersion;      // Error
extern const base::Error kErrUnsupportedCipher;       // Error
extern const base::Error kErrPayloadSize;             // Error
extern const base::Error kErrSequenceNumber;          // Error
extern const base::Error kErrNonceMismatch;           // Error
extern const base::Error kErrAuthentication;          // Error
extern const base::Error kErrUnexpectedData;          // Error
extern const base::Error kErrUnexpectedEOF;           // Error

// ---- configuration ----

struct Config {
  uint8_t min_version = 0;  // below 0x10 means 0x10
  uint8_t max_version = 0;  // below 0x10 means 0x20; writers write 2.0 at 0x20
  // At most two; writers use the first, readers accept each. Empty: AES-GCM
  // first when the processor has AES instructions, else ChaCha20-Poly1305.
  std::vector<uint8_t> cipher_suites;
  std::vector<uint8_t> key;  // 16 or 32 bytes
  uint32_t sequence_number = 0;
  // Fills its argument completely or fails; empty means the system's secure
  // random source. Used only for the stream nonce when Nonce is absent.
  std::function<base::Error(std::span<uint8_t>)> Rand;
  // The stream nonce: 2.0 uses all 12 bytes (the top bit of the first is
  // replaced by the final flag), 1.0 its first 8 as the random value.
  std::optional<std::array<uint8_t, 12>> nonce;
  int payload_size = 0;  // 1.0 writers only; 0 means 65536
};

// Encrypted size of a stream of n plaintext bytes (n <= 2^48).
base::Result<uint64_t> EncryptedStreamSize(uint64_t n);

// A writer that encrypts everything written into dst (which must outlive
// it). The last package is emitted by Close.
base::Result<std::unique_ptr<WriteCloser>> EncryptWriter(Writer* dst,
                                                         const Config& config);

// A random-access reader of the plaintext of the stream in src. Reads
// assume the stream's first sequence number is 0. 2.0 and 1.0 readers allow
// concurrent ReadAt calls when src does; a reader that picks its version
// from the first byte serves one caller at a time until its first read.
base::Result<std::unique_ptr<ReaderAt>> DecryptReaderAt(
    std::shared_ptr<ReaderAt> src, const Config& config);

}  // namespace sio

#endif  // TESSARINE_EXTRAS_SIO_SIO_H_
