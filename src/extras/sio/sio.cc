/*
 * Encrypts a byte stream into a row of sealed packages and decrypts it from any offset, in format
 * versions 1.0 and 2.0. A package is a 16-byte header, 1 to 65536 payload bytes and a 16-byte tag.
 * EncryptWriter() completes the config and returns a writer that gathers payload, seals it and
 * hands whole packages to its destination; Close() has to run, since it seals what is still
 * buffered. DecryptReaderAt() returns a reader that turns an offset into a package number and
 * opens packages from there on. Writers and readers borrow their package memory from one pool.
 */
#include "extras/sio/sio.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/oserror.h"
#include "extras/sio/aead.h"

namespace sio {

namespace {
// Wraps the message in this library's Error type, which sets errors of the stream itself apart
// from the sentinels for wrong settings and arguments.
base::Error StreamError(const char* msg) {
  return base::Error(std::make_shared<const Error>(msg));
}
}  // namespace

constexpr base::Sentinel kErrUnknownMinVersion{"sio: unknown minimum version"};
constexpr base::Sentinel kErrUnknownMaxVersion{"sio: unknown maximum version"};
constexpr base::Sentinel kErrInvalidKeySize{"sio: invalid key size"};
constexpr base::Sentinel kErrTooManyCipherSuites{"sio: too many cipher suites"};
constexpr base::Sentinel kErrUnknownCipherSuite{"sio: unknown cipher suite"};
constexpr base::Sentinel kErrPayloadSizeTooLarge{
    "sio: payload size is too large"};
constexpr base::Sentinel kErrNegativePayloadSize{
    "sio: payload size is negative"};
constexpr base::Sentinel kErrVersionMismatch{
    "sio: minimum version cannot be larger than maximum version"};
constexpr base::Sentinel kErrNegativeOffset{
    "sio: DecReaderAt.ReadAt: offset is negative"};
const base::Error kErrUnexpectedSize =
    StreamError("sio: size is too large for DARE");
const base::Error kErrSealAfterFinal =
    StreamError("sio: cannot seal any package after final one");
const base::Error kErrWriteAfterClose =
    StreamError("sio: write to stream after close");
const base::Error kErrUnsupportedVersion =
    StreamError("sio: unsupported version");
const base::Error kErrUnsupportedCipher =
    StreamError("sio: unsupported cipher suite");
const base::Error kErrPayloadSize = StreamError("sio: invalid payload size");
const base::Error kErrSequenceNumber =
    StreamError("sio: sequence number mismatch");
const base::Error kErrNonceMismatch = StreamError("sio: header nonce mismatch");
const base::Error kErrAuthentication =
    StreamError("sio: authentication failed");
const base::Error kErrUnexpectedData =
    StreamError("sio: unexpected data after final package");
// Not the same as base::kErrUnexpectedEOF: this one says that a 2.0 stream stopped before its
// final package, the other that a single read came back short.
const base::Error kErrUnexpectedEOF = StreamError("sio: unexpected EOF");

// ---- small byte-stream helpers ----

IoResult BytesReaderAt::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (off < 0) return {0, base::NewError("sio: negative offset")};
  // A read that stops short still delivers its bytes along with kEOF: with 10 bytes of data, 4
  // wanted at offset 8 gives 2 and kEOF. An empty read past the end is no error.
  if (uint64_t(off) >= data_.size()) {
    return {0, p.empty() ? base::Error() : base::kEOF};
  }
  size_t n = std::min(p.size(), data_.size() - size_t(off));
  std::memcpy(p.data(), data_.data() + off, n);
  return {n, n < p.size() ? base::kEOF : base::Error()};
}

IoResult VectorWriter::Write(std::span<const uint8_t> p) {
  out_->insert(out_->end(), p.begin(), p.end());
  return {p.size(), {}};
}

base::Result<uint64_t> EncryptedStreamSize(uint64_t n) {
  if (n > kMaxDecryptedSize) return base::Fail(kErrUnexpectedSize);
  // Full packages first, then a shorter one for the rest: 65537 bytes give 65568 + 1 + 32 = 65601.
  // Zero bytes give zero, as an empty stream has no package.
  uint64_t size = (n / kMaxPayloadSize) * kMaxPackageSize;
  if (uint64_t rest = n % kMaxPayloadSize; rest != 0) {
    size += rest + kHeaderSize + kTagSize;
  }
  return size;
}

// ---- package buffer pool ----

namespace {

using PackageBuffer = std::array<uint8_t, kMaxPackageSize>;

// Free list of package buffers shared by the streams of all threads, with mu_ guarding free_. A
// buffer belongs to the caller between Get() and Put().
class BufferPool {
 public:
  std::unique_ptr<PackageBuffer> Get() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<PackageBuffer>();  // value-initialised: zeros
  }
  void Put(std::unique_ptr<PackageBuffer> b) {
    // Wiped on return, so the next user finds no old plaintext, and before taking the lock, so
    // that other threads do not wait for it.
    OPENSSL_cleanse(b->data(), b->size());
    std::lock_guard<std::mutex> g(mu_);
    // A bound keeps a burst of concurrent streams from pinning memory.
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<PackageBuffer>> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: used at exit
  return *pool;
}

// A buffer taken from the pool; Release() zeroes it and gives it back, once.
class PooledBuffer {
 public:
  PooledBuffer() : buf_(Pool().Get()) {}
  ~PooledBuffer() { Release(); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  // Not to be called after Release(), when buf_ is null. The writer keeps to this by testing its
  // error and closed state first.
  uint8_t* data() { return buf_->data(); }
  bool released() const { return buf_ == nullptr; }
  void Release() {
    if (buf_) Pool().Put(std::move(buf_));
  }

 private:
  std::unique_ptr<PackageBuffer> buf_;
};

// ---- configuration ----

base::Error SetConfigDefaults(Config& c) {
  // Refuses what is out of range, then fills in what was left open. A version below 1.0 counts as
  // not set: the minimum becomes 1.0, the maximum 2.0.
  if (c.min_version > kVersion20) return kErrUnknownMinVersion;
  if (c.max_version > kVersion20) return kErrUnknownMaxVersion;
  if (c.key.size() != 16 && c.key.size() != 32) return kErrInvalidKeySize;
  if (c.cipher_suites.size() > 2) return kErrTooManyCipherSuites;
  for (uint8_t s : c.cipher_suites) {
    if (s > kChaCha20Poly1305) return kErrUnknownCipherSuite;
  }
  // The limit is cast to int because payload_size is signed; an unsigned comparison would turn -1
  // into a huge number and report the wrong error.
  if (c.payload_size > int(kMaxPayloadSize)) return kErrPayloadSizeTooLarge;
  if (c.min_version < kVersion10) c.min_version = kVersion10;
  if (c.max_version < kVersion10) c.max_version = kVersion20;
  // Compared only after the defaults are in, or a minimum of 2.0 with no maximum set would be
  // refused.
  if (c.min_version > c.max_version) return kErrVersionMismatch;
  // Order matters to the writer, which uses the first suite; a reader accepts each suite in the
  // list.
  if (c.cipher_suites.empty()) {
    c.cipher_suites = HasHardwareAES()
                          ? std::vector<uint8_t>{kAES256GCM, kChaCha20Poly1305}
                          : std::vector<uint8_t>{kChaCha20Poly1305, kAES256GCM};
  }
  if (!c.Rand) c.Rand = SecureRandom;
  // A payload size of 1 to 65536 is what the 1.0 writer can cut; a negative
  // one is refused rather than guessed at.
  if (c.payload_size < 0) return kErrNegativePayloadSize;
  if (c.payload_size == 0) c.payload_size = int(kMaxPayloadSize);
  return {};
}

base::Error WriteAll(Writer* dst, std::span<const uint8_t> p) {
  IoResult r = dst->Write(p);
  if (r.err) return r.err;
  // A destination that takes fewer bytes without an error would leave a torn package, so that
  // counts as a failure too.
  if (r.n != p.size()) return base::kErrShortWrite;
  return {};
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// The AEAD nonce of a 2.0 package: its header nonce with the last four
// bytes XOR the sequence number.
std::array<uint8_t, 12> NonceV20(const uint8_t* header, uint32_t seq) {
  // Bytes 4 to 15 of the header are the base nonce. Sequence number 0 leaves it as it is; 3 flips
  // the two lowest bits of byte 8, as the number is little-endian.
  std::array<uint8_t, 12> n;
  std::memcpy(n.data(), header + 4, 12);
  PutU32(n.data() + 8, GetU32(n.data() + 8) ^ seq);
  return n;
}

// ---- writers ----

class EncWriter : public WriteCloser {
 public:
  EncWriter(Writer* dst, std::unique_ptr<Aead> aead, uint8_t suite,
            uint32_t seq, size_t payload_size)
      : dst_(dst),
        aead_(std::move(aead)),
        suite_(suite),
        seq_(seq),
        payload_size_(payload_size) {}

  IoResult Write(std::span<const uint8_t> p) override {
    // The first error sticks and is returned to later writes. Testing it here also keeps the code
    // below away from a buffer that has been released.
    if (close_err_) return {0, close_err_};
    if (closed_ || finalized_) return {0, kErrWriteAfterClose};
    size_t n = 0;
    // offset_ counts payload bytes waiting in buf_ behind the header space. It may reach
    // payload_size_ in 2.0 but stays below it in 1.0.
    if (offset_ > 0) {
      size_t room = payload_size_ - offset_;
      // A 2.0 writer keeps a full buffer until it knows more data follows
      // (the last package must carry the final flag); 1.0 has no flag.
      bool fits = is_v20() ? p.size() <= room : p.size() < room;
      // With 65530 bytes waiting and 6 more coming, 2.0 keeps the full 65536 while 1.0 goes on and
      // seals them at once. An empty write to a full 2.0 buffer also ends here and seals nothing.
      if (fits) {
        std::memcpy(buf_.data() + kHeaderSize + offset_, p.data(), p.size());
        offset_ += p.size();
        return {p.size(), {}};
      }
      std::memcpy(buf_.data() + kHeaderSize + offset_, p.data(), room);
      n += room;
      p = p.subspan(room);
      offset_ = 0;
      // The payload already lies where the ciphertext goes, so this package is sealed in place.
      if (auto err = SealAndWrite(std::span<const uint8_t>(
                                      buf_.data() + kHeaderSize, payload_size_),
                                  false)) {
        return {n, err};
      }
    }
    // Whole payloads are sealed straight from the caller's memory. For a first write of 131072
    // bytes, 2.0 seals one package and keeps 65536 bytes, while 1.0 at its largest payload seals
    // two and keeps none.
    while (is_v20() ? p.size() > payload_size_ : p.size() >= payload_size_) {
      if (auto err = SealAndWrite(p.first(payload_size_), false)) {
        return {n, err};
      }
      n += payload_size_;
      p = p.subspan(payload_size_);
    }
    if (!p.empty()) {
      std::memcpy(buf_.data() + kHeaderSize, p.data(), p.size());
      offset_ = p.size();
      n += p.size();
    }
    return {n, {}};
  }

  base::Error Close() override {
    // A repeated Close() gives the first result again and does not touch the destination.
    if (closed_) return close_err_;
    closed_ = true;
    // The destination is closed along with this writer if it can be closed.
    auto* closer = dynamic_cast<Closer*>(dst_);
    // After an earlier failure no final package is written, so a 2.0 reader can tell the stream is
    // incomplete. The first error wins over one from closing the destination.
    if (close_err_) {
      if (closer) (void)closer->Close();
      buf_.Release();
      return close_err_;
    }
    // In 2.0 a non-empty write leaves at least one byte waiting, so offset_ is 0 here only if
    // nothing was ever written; the stream then stays empty.
    if (offset_ > 0) {
      size_t b = offset_;
      offset_ = 0;
      close_err_ = SealAndWrite(
          std::span<const uint8_t>(buf_.data() + kHeaderSize, b), true);
    }
    if (closer) {
      // Closed only after the last package has gone out; its error is reported unless sealing or
      // writing failed before.
      base::Error err = closer->Close();
      if (!close_err_) close_err_ = err;
    }
    buf_.Release();
    return close_err_;
  }

 protected:
  virtual bool is_v20() const = 0;
  // Writes the header of a package with `len` payload bytes into buf_ and
  // seals `payload` (which may already lie in buf_) behind it.
  virtual base::Error Seal(std::span<const uint8_t> payload, bool final) = 0;

  // Any failure becomes the sticky error and gives the buffer back at once. The caller must
  // therefore not use buf_ after an error.
  base::Error SealAndWrite(std::span<const uint8_t> payload, bool final) {
    base::Error err = Seal(payload, final);
    if (!err) {
      err = WriteAll(dst_,
                     std::span<const uint8_t>(
                         buf_.data(), payload.size() + kHeaderSize + kTagSize));
    }
    if (err) {
      close_err_ = err;
      buf_.Release();
    }
    return err;
  }

  // Borrowed, not owned: the destination must outlive this writer's last Write() or Close().
  Writer* dst_;
  std::unique_ptr<Aead> aead_;
  uint8_t suite_;
  uint32_t seq_;
  size_t payload_size_;
  PooledBuffer buf_;
  size_t offset_ = 0;
  bool finalized_ = false;
  bool closed_ = false;
  base::Error close_err_;
};

// Writer for format 2.0. It passes kMaxPayloadSize to the base and so ignores a configured payload
// size, because readers accept a shorter payload only in the final package.
class EncWriterV20 final : public EncWriter {
 public:
  EncWriterV20(Writer* dst, std::unique_ptr<Aead> aead, uint8_t suite,
               uint32_t seq, const std::array<uint8_t, 12>& nonce)
      : EncWriter(dst, std::move(aead), suite, seq, kMaxPayloadSize),
        nonce_(nonce) {}

 private:
  bool is_v20() const override { return true; }
  base::Error Seal(std::span<const uint8_t> payload, bool final) override {
    if (finalized_) return kErrSealAfterFinal;
    if (final) finalized_ = true;
    uint8_t* h = buf_.data();
    h[0] = kVersion20;
    h[1] = suite_;
    // The length is stored minus one, so 65536 fits into 16 bits as 65535. An empty payload would
    // wrap to that same value, so callers must not pass one.
    PutU16(h + 2, uint16_t(payload.size() - 1));
    std::memcpy(h + 4, nonce_.data(), 12);
    // The final flag is the top bit of the first nonce byte. It thus enters the nonce, and a
    // changed flag makes the tag fail.
    h[4] = final ? (h[4] | 0x80) : (h[4] & 0x7f);
    auto nonce = NonceV20(h, seq_);
    // The first four header bytes are authenticated as additional data; the other twelve count
    // through the nonce made from them.
    if (auto err = aead_->Seal(
            nonce, std::span<const uint8_t>(h, 4), payload,
            std::span<uint8_t>(h + kHeaderSize, payload.size() + kTagSize))) {
      return err;
    }
    // Advanced only after a successful seal, so each package of the stream gets its own nonce.
    ++seq_;
    return {};
  }
  std::array<uint8_t, 12> nonce_;
};

// Writer for format 1.0. There is no final flag, and each header carries its sequence number
// openly, followed by 8 bytes that stay the same through the stream.
class EncWriterV10 final : public EncWriter {
 public:
  EncWriterV10(Writer* dst, std::unique_ptr<Aead> aead, uint8_t suite,
               uint32_t seq, size_t payload_size,
               const std::array<uint8_t, 8>& rand)
      : EncWriter(dst, std::move(aead), suite, seq, payload_size),
        rand_(rand) {}

 private:
  bool is_v20() const override { return false; }
  base::Error Seal(std::span<const uint8_t> payload, bool) override {
    uint8_t* h = buf_.data();
    h[0] = kVersion10;
    h[1] = suite_;
    PutU16(h + 2, uint16_t(payload.size() - 1));
    // The sequence number and the 8 fixed bytes together form the 12-byte nonce, so it is the
    // counter that keeps nonces apart.
    PutU32(h + 4, seq_);
    std::memcpy(h + 8, rand_.data(), 8);
    if (auto err = aead_->Seal(
            std::span<const uint8_t, 12>(h + 4, 12),
            std::span<const uint8_t>(h, 4), payload,
            std::span<uint8_t>(h + kHeaderSize, payload.size() + kTagSize))) {
      return err;
    }
    ++seq_;
    return {};
  }
  std::array<uint8_t, 8> rand_;
};

// ---- readers ----

// Reads until p is full: nil, kEOF when nothing was there, or
// base::kErrUnexpectedEOF when the data ended part way; other errors as the
// source gives them.
IoResult ReadFullAt(ReaderAt& src, std::span<uint8_t> p, int64_t off) {
  size_t n = 0;
  while (n < p.size()) {
    IoResult r = src.ReadAt(p.subspan(n), off + int64_t(n));
    // The cap keeps n within p even if a source reports more bytes than it was asked for.
    n += std::min(r.n, p.size() - n);
    // Tested before the error, because a source may deliver the last wanted bytes together with
    // kEOF; that is still a full read.
    if (n == p.size()) return {n, {}};
    if (r.err) {
      if (base::Is(r.err, base::kEOF)) {
        return {n, n == 0 ? base::kEOF : base::kErrUnexpectedEOF};
      }
      return {n, r.err};
    }
    if (r.n == 0) return {n, base::kErrUnexpectedEOF};  // no progress
  }
  return {n, {}};
}

// The shared, immutable part of a reader: key, accepted suites, source.
struct ReaderShared {
  std::shared_ptr<ReaderAt> src;
  // Points into the object that src owns, so it stays valid as long as this struct does.
  const ContiguousReaderAt* mem = nullptr;  // src, when it lies in memory
  std::vector<uint8_t> key;
  bool suite_ok[2] = {false, false};
  // Templates built once; every ReadAt clones what it uses.
  std::unique_ptr<Aead> aead[2];
};

// Reads packages in order from one starting package; lives for one ReadAt.
class PackageReader {
 public:
  // seq and pos must describe the same package: seq goes into the nonce or the header check, pos
  // is where its header starts in the source. shared is held by reference and must outlive the
  // reader.
  PackageReader(const ReaderShared& shared, bool v20, uint32_t seq, int64_t pos)
      : shared_(shared), v20_(v20), seq_(seq), pos_(pos) {}

  // Reads into p (fully, or fewer bytes and an error).
  IoResult Read(std::span<uint8_t> p) {
    size_t n = 0;
    while (n < p.size()) {
      if (state_err_) return {n, state_err_};
      if (avail_ > 0) {
        size_t k = std::min(avail_, p.size() - n);
        std::memcpy(p.data() + n, buf_.data() + kHeaderSize + plain_pos_, k);
        plain_pos_ += k;
        avail_ -= k;
        n += k;
        continue;
      }
      // The length of the next payload is not known yet, so decrypting straight into p needs room
      // for the largest. Smaller requests go through buf_ and are copied from there.
      bool direct = p.size() - n >= kMaxPayloadSize;
      size_t got = 0;
      base::Error err = NextPackage(direct ? p.data() + n : nullptr, &got);
      if (err) {
        // End of stream stays repeatable; damage sticks.
        if (!base::Is(err, base::kEOF)) state_err_ = err;
        return {n, err};
      }
      if (direct) {
        // A short payload advances n by what came, and the loop goes on to the next package or the
        // end of the stream.
        n += got;
      } else {
        plain_pos_ = 0;
        avail_ = got;
      }
    }
    return {n, {}};
  }

  // Opens the next package so that its first `k` plaintext bytes are
  // skipped (k at most one payload). Returns kEOF when none is left.
  base::Error Skip(size_t k) {
    size_t got = 0;
    base::Error err = NextPackage(nullptr, &got);
    if (err) {
      if (!base::Is(err, base::kEOF)) state_err_ = err;
      return err;
    }
    // Fewer than k bytes means that the offset lies past the end of the data. Exactly k leaves
    // avail_ at 0, and the next Read() moves on to the following package.
    if (got < k) return base::kEOF;
    plain_pos_ = k;
    avail_ = got - k;
    return {};
  }

 private:
  // Reads and opens one package. With dst the payload goes there (it has
  // room for 65536 bytes), else it stays in buf_ after the header.
  base::Error NextPackage(uint8_t* dst, size_t* got) {
    if (v20_) return NextV20(dst, got);
    return NextV10(dst, got);
  }

  // The bytes of the next package as the source has them: up to 65568
  // bytes, fewer only where the data ends (like a full read).
  base::Error Fetch(size_t len, std::span<const uint8_t>* pkg) {
    if (shared_.mem != nullptr) {
      // With a source in memory the package is used where it lies, which saves a copy; it must not
      // be written to, so decryption goes elsewhere.
      std::span<const uint8_t> all = shared_.mem->Contents();
      if (pos_ < 0 || uint64_t(pos_) >= all.size()) return base::kEOF;
      *pkg =
          all.subspan(size_t(pos_), std::min(len, all.size() - size_t(pos_)));
      // Signals a short package just as ReadFullAt() does, so NextV20() need not know which way
      // the bytes came.
      return pkg->size() < len ? base::kErrUnexpectedEOF : base::Error();
    }
    IoResult r =
        ReadFullAt(*shared_.src, std::span<uint8_t>(buf_.data(), len), pos_);
    *pkg = std::span<const uint8_t>(buf_.data(), r.n);
    return r.err;
  }

  base::Error NextV20(uint8_t* dst, size_t* got) {
    std::span<const uint8_t> pkg;
    base::Error err = Fetch(kMaxPackageSize, &pkg);
    // Nothing left is a proper end only after a final package; otherwise the stream was cut at a
    // package boundary.
    if (err && base::Is(err, base::kEOF)) {
      return finalized_ ? base::kEOF : kErrUnexpectedEOF;
    }
    // A short fetch is normal for the last package, so its bytes go on to OpenV20(), which checks
    // the length against the header.
    if (err && !base::Is(err, base::kErrUnexpectedEOF)) return err;
    pos_ += int64_t(pkg.size());
    return OpenV20(pkg, dst, got);
  }

  base::Error OpenV20(std::span<const uint8_t> pkg, uint8_t* dst, size_t* got) {
    if (finalized_) return kErrUnexpectedData;
    // Anything of 32 bytes or less has no payload, and the format has no empty packages. The check
    // also makes the header reads below stay within pkg.
    if (pkg.size() <= kHeaderSize + kTagSize) return kErrPayloadSize;
    const uint8_t* h = pkg.data();
    if (!have_ref_) {
      // The first header this reader meets becomes the reference; later ones must repeat its suite
      // and base nonce.
      std::memcpy(ref_.data(), h, kHeaderSize);
      have_ref_ = true;
    }
    if (h[0] != kVersion20) return kErrUnsupportedVersion;
    uint8_t suite = h[1];
    // The range is tested first because suite then indexes arrays of two.
    if (suite > 1 || !shared_.suite_ok[suite] || suite != ref_[1]) {
      return kErrUnsupportedCipher;
    }
    size_t payload = size_t(GetU16(h + 2)) + 1;
    // Also catches bytes that follow a short final package, as the fetch picks them up and the
    // sizes no longer agree.
    if (pkg.size() != payload + kHeaderSize + kTagSize) return kErrPayloadSize;
    bool final = (h[4] & 0x80) != 0;
    if (!final && payload != kMaxPayloadSize) return kErrPayloadSize;
    if (final) {
      finalized_ = true;
      // The final header differs from the reference in this one bit, so the reference is adjusted
      // before the comparison. No later package needs the old value.
      ref_[4] |= 0x80;
    }
    if (CRYPTO_memcmp(h + 4, ref_.data() + 4, 12) != 0)
      return kErrNonceMismatch;
    Aead* aead = AeadFor(suite);
    if (aead == nullptr) return kErrUnsupportedCipher;
    auto nonce = NonceV20(h, seq_);
    // Without dst the payload lands in buf_ after the header: in place when
    // the package was read into buf_, copied out of memory otherwise.
    uint8_t* out = dst != nullptr ? dst : buf_.data() + kHeaderSize;
    // seq_ is part of the nonce, so a package moved to another place in the stream fails here even
    // though its header looks right.
    if (!aead->Open(nonce, std::span<const uint8_t>(h, 4),
                    pkg.subspan(kHeaderSize),
                    std::span<uint8_t>(out, payload))) {
      return kErrAuthentication;
    }
    ++seq_;
    *got = payload;
    return {};
  }

  base::Error NextV10(uint8_t* dst, size_t* got) {
    // Payload sizes vary in 1.0, so the header is read first to learn how much follows.
    IoResult r = ReadFullAt(*shared_.src,
                            std::span<uint8_t>(buf_.data(), kHeaderSize), pos_);
    // The end of the source at a package boundary is the normal end in 1.0, which has no final
    // package to wait for.
    if (r.err && base::Is(r.err, base::kEOF)) return base::kEOF;
    if (r.err && base::Is(r.err, base::kErrUnexpectedEOF))
      return kErrPayloadSize;
    if (r.err) return r.err;
    // Read before anything is authenticated, but a 16-bit value plus one is at most 65536, so the
    // body fits behind the header in buf_.
    size_t payload = size_t(GetU16(buf_.data() + 2)) + 1;
    IoResult body = ReadFullAt(
        *shared_.src,
        std::span<uint8_t>(buf_.data() + kHeaderSize, payload + kTagSize),
        pos_ + int64_t(kHeaderSize));
    if (body.err && (base::Is(body.err, base::kEOF) ||
                     base::Is(body.err, base::kErrUnexpectedEOF))) {
      return kErrPayloadSize;
    }
    if (body.err) return body.err;
    pos_ += int64_t(kHeaderSize + payload + kTagSize);
    const uint8_t* h = buf_.data();
    if (h[0] != kVersion10) return kErrUnsupportedVersion;
    uint8_t suite = h[1];
    if (suite > 1 || !shared_.suite_ok[suite]) return kErrUnsupportedCipher;
    // Finds packages that are missing, repeated or out of order, by comparing the header with the
    // position that this reader has reached.
    if (GetU32(h + 4) != seq_) return kErrSequenceNumber;
    Aead* aead = AeadFor(suite);
    if (aead == nullptr) return kErrUnsupportedCipher;
    uint8_t* out = dst != nullptr ? dst : buf_.data() + kHeaderSize;
    if (!aead->Open(std::span<const uint8_t, 12>(h + 4, 12),
                    std::span<const uint8_t>(h, 4),
                    std::span<const uint8_t>(buf_.data() + kHeaderSize,
                                             payload + kTagSize),
                    std::span<uint8_t>(out, payload))) {
      return kErrAuthentication;
    }
    ++seq_;
    *got = payload;
    return {};
  }

  Aead* AeadFor(uint8_t suite) {
    // An Aead serves one thread at a time, so each reader clones the shared template the first
    // time it needs that suite and keeps the clone for its later packages.
    if (!aead_[suite]) {
      if (!shared_.aead[suite]) return nullptr;
      auto a = shared_.aead[suite]->Clone();
      if (!a) return nullptr;
      aead_[suite] = std::move(*a);
    }
    return aead_[suite].get();
  }

  const ReaderShared& shared_;
  bool v20_;
  uint32_t seq_;
  int64_t pos_;
  PooledBuffer buf_;
  std::unique_ptr<Aead> aead_[2];
  std::array<uint8_t, kHeaderSize> ref_{};
  bool have_ref_ = false;
  bool finalized_ = false;
  // plain_pos_ and avail_ mark the decrypted bytes in buf_ that Read() has not handed out yet.
  size_t plain_pos_ = 0;
  size_t avail_ = 0;
  base::Error state_err_;
};

class DecReaderAt final : public ReaderAt {
 public:
  DecReaderAt(std::unique_ptr<ReaderShared> shared, bool v20)
      : shared_(std::move(shared)), v20_(v20) {}

  // Builds a new PackageReader for each call, so parallel calls share only the immutable
  // ReaderShared. The price is that even a read of a few bytes opens a whole package.
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    if (off < 0) return {0, kErrNegativeOffset};
    // Offset 70000 gives package 1 and 4464 bytes to skip, and that package starts at byte 65568
    // of the source.
    uint64_t t = uint64_t(off) / kMaxPayloadSize;
    uint64_t k = uint64_t(off) % kMaxPayloadSize;
    // Sequence numbers have 32 bits, so an offset beyond their range is refused before the cast
    // below could cut it.
    if (t + 1 > 0xffffffffull) return {0, kErrUnexpectedSize};
    // A 2.0 read that starts on a package boundary opens the package before
    // it, so a read at the very end of a stream meets the final package and
    // ends cleanly instead of running into missing data.
    if (v20_ && off > 0 && k == 0) {
      // Offset 65536 thus becomes package 0 with all 65536 bytes to skip.
      t -= 1;
      k = kMaxPayloadSize;
    }
    PackageReader r(*shared_, v20_, uint32_t(t), int64_t(t * kMaxPackageSize));
    if (k > 0) {
      if (base::Error err = r.Skip(size_t(k))) return {0, err};
    }
    IoResult res = r.Read(p);
    if (res.n == p.size()) res.err = {};
    return res;
  }

 private:
  std::unique_ptr<ReaderShared> shared_;
  bool v20_;
};

base::Result<std::unique_ptr<ReaderShared>> NewShared(
    std::shared_ptr<ReaderAt> src, const Config& c) {
  auto s = std::make_unique<ReaderShared>();
  s->src = std::move(src);
  // Gives null when the source does not lie in memory; Fetch() then reads through ReadAt().
  s->mem = dynamic_cast<const ContiguousReaderAt*>(s->src.get());
  for (uint8_t suite : c.cipher_suites) {
    // A suite listed twice needs only one template.
    if (s->aead[suite]) continue;
    auto a = Aead::New(suite, c.key);
    if (!a) return base::Fail(a.error());
    s->aead[suite] = std::move(*a);
    s->suite_ok[suite] = true;
  }
  return s;
}

// Picks the 1.0 or 2.0 reader by the first byte of the stream.
class VersionChoosingReaderAt final : public ReaderAt {
 public:
  VersionChoosingReaderAt(std::shared_ptr<ReaderAt> src, Config c)
      : src_(std::move(src)), config_(std::move(c)) {}

  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    // The lock covers the choice of the reader, so parallel first calls look at the stream one
    // after another and agree on one result.
    std::unique_lock<std::mutex> lock(mu_);
    if (failed_) return {0, failed_};
    if (!chosen_) {
      // An empty read needs no version, so the source is left alone.
      if (p.empty()) return {0, {}};
      uint8_t first = 0;
      IoResult r = src_->ReadAt(std::span<uint8_t>(&first, 1), 0);
      // A failed look at the first byte is not remembered and the next call tries again; only an
      // unknown version sticks.
      if (r.n < 1) return {0, r.err ? r.err : base::kErrUnexpectedEOF};
      if (first != kVersion10 && first != kVersion20) {
        failed_ = kErrUnsupportedVersion;
        return {0, failed_};
      }
      auto shared = NewShared(src_, config_);
      if (!shared) return {0, shared.error()};
      chosen_ = std::make_unique<DecReaderAt>(std::move(*shared),
                                              first == kVersion20);
    }
    // Reads run without the lock so that they can go in parallel. That holds because chosen_ is
    // not changed again once it is set.
    lock.unlock();
    return chosen_->ReadAt(p, off);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ReaderAt> src_;
  Config config_;
  std::unique_ptr<ReaderAt> chosen_;
  base::Error failed_;
};

}  // namespace

base::Result<std::unique_ptr<WriteCloser>> EncryptWriter(Writer* dst,
                                                         const Config& config) {
  // Works on a copy, so the caller's config stays as it was when the defaults are filled in.
  Config c = config;
  if (base::Error err = SetConfigDefaults(c)) return base::Fail(err);
  uint8_t suite = c.cipher_suites[0];
  auto aead = Aead::New(suite, c.key);
  if (!aead) return base::Fail(aead.error());
  // The maximum version decides what is written; the minimum matters only to readers.
  if (c.max_version == kVersion20) {
    std::array<uint8_t, 12> nonce{};
    // A nonce from the config replaces the random one, and then it is up to the caller not to use
    // it twice with the same key.
    if (c.nonce) {
      nonce = *c.nonce;
    } else if (base::Error err = c.Rand(nonce)) {
      return base::Fail(err);
    }
    return std::unique_ptr<WriteCloser>(std::make_unique<EncWriterV20>(
        dst, std::move(*aead), suite, c.sequence_number, nonce));
  }
  std::array<uint8_t, 8> rand{};
  if (c.nonce) {
    // 1.0 has room for 8 bytes only, so the last four of a configured nonce are not used.
    std::memcpy(rand.data(), c.nonce->data(), 8);
  } else if (base::Error err = c.Rand(rand)) {
    return base::Fail(err);
  }
  return std::unique_ptr<WriteCloser>(std::make_unique<EncWriterV10>(
      dst, std::move(*aead), suite, c.sequence_number, size_t(c.payload_size),
      rand));
}

base::Result<std::unique_ptr<ReaderAt>> DecryptReaderAt(
    std::shared_ptr<ReaderAt> src, const Config& config) {
  Config c = config;
  if (base::Error err = SetConfigDefaults(c)) return base::Fail(err);
  // With a single version allowed, the reader is made at once and a stream of the other version
  // fails at its first package. Otherwise the choice waits for the first read that is not empty.
  if (c.min_version == c.max_version) {
    auto shared = NewShared(std::move(src), c);
    if (!shared) return base::Fail(shared.error());
    return std::unique_ptr<ReaderAt>(std::make_unique<DecReaderAt>(
        std::move(*shared), c.max_version == kVersion20));
  }
  return std::unique_ptr<ReaderAt>(
      std::make_unique<VersionChoosingReaderAt>(std::move(src), std::move(c)));
}

}  // namespace sio
