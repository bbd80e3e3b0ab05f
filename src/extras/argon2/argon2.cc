/*
 * Computes Argon2id hashes, and plain BLAKE2b digests with the same Hasher. Argon2id checks its
 * parameters, maps the working memory and hashes the inputs into a seed, from which LongHash makes
 * the first two blocks of each lane. FillSlice then fills the memory slice by slice, with the
 * lanes in parallel, and finishes one slice before the next begins. The last blocks of the lanes
 * are XORed together and hashed into the output. The lanes share the one memory area, and buffers
 * derived from the inputs are wiped after use.
 */
#include "extras/argon2/argon2.h"

#include <strings.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace argon2 {
namespace {

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeId = 2;
// Slices per pass. The threads meet at the end of a slice, and a lane is this many segments long.
constexpr uint32_t kSyncPoints = 4;
constexpr size_t kBlockWords = 128;
constexpr size_t kBlockBytes = kBlockWords * 8;
constexpr size_t kPrehashBytes = 64;

// Little-endian whatever the host's byte order: the bytes 01 02 followed by six zeros load as
// 0x0201.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// n must be 1 to 63, since a shift by 64 is undefined; the callers pass 16, 24, 32 and 63.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// ---- BLAKE2b (no key), the hash Argon2 is built on.

constexpr std::array<uint64_t, 8> kIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r gives the order in which round r takes the 16 message words. BLAKE2b has 12 rounds, so the
// last two rows repeat the first two, and Compress runs one round per row.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// A single-use streaming hash: construct it with the digest length, call Update as often as
// needed, then Final once. How the input is divided between Update calls does not change the
// digest.
class Hasher {
 public:
  // outlen must be at most 64, because Final copies that many bytes out of a 64-byte buffer. It is
  // also mixed into the first state word, so a shorter digest is not a prefix of a longer one.
  explicit Hasher(size_t outlen) : outlen_(outlen) {
    for (int i = 0; i < 8; ++i) h_[i] = kIV[i];
    h_[0] ^= 0x01010000ULL ^ outlen;
  }
  // Empty input never enters the loop, so an empty span with a null pointer does not reach memcpy.
  void Update(const uint8_t* p, size_t n) {
    while (n > 0) {
      // The last block is compressed by Final, flagged as the last, so a
      // full buffer waits until more input arrives.
      if (buflen_ == sizeof buf_) {
        // The counter must include this block before Compress mixes it in.
        Count(sizeof buf_);
        Compress(buf_, false);
        buflen_ = 0;
      }
      size_t take = std::min(n, sizeof buf_ - buflen_);
      std::memcpy(buf_ + buflen_, p, take);
      buflen_ += take;
      p += take;
      n -= take;
    }
  }
  void Update(std::span<const uint8_t> s) { Update(s.data(), s.size()); }
  void Update32(uint32_t v) {
    uint8_t b[4];
    Store32(b, v);
    Update(b, 4);
  }
  void Final(uint8_t* out) {
    // Only the real bytes are counted, not the zero padding. An input of exactly 128 bytes is
    // still waiting in the buffer, so it is compressed once, here, with the last flag set.
    Count(buflen_);
    std::memset(buf_ + buflen_, 0, sizeof buf_ - buflen_);
    Compress(buf_, true);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i) Store64(full + 8 * i, h_[i]);
    std::memcpy(out, full, outlen_);
    explicit_bzero(full, sizeof full);
    explicit_bzero(buf_, sizeof buf_);
  }

 private:
  void Count(size_t n) {
    t_[0] += n;
    // The sum wrapped if it is smaller than what was added; the carry goes into the high word of
    // the 128-bit byte count.
    if (t_[0] < n) ++t_[1];
  }
  void Compress(const uint8_t* block, bool last) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
      v[i] = h_[i];
      v[i + 8] = kIV[i];
    }
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    // Inverting this word sets the last block apart from an earlier block with the same content
    // and count.
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = Rotr(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = Rotr(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + y;
      v[d] = Rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = Rotr(v[b] ^ v[c], 63);
    };
    // The first four calls mix the columns of the 4x4 state and the other four its diagonals,
    // using two message words per call and so all 16 in a round.
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  }

  uint64_t h_[8];
  uint64_t t_[2] = {0, 0};
  uint8_t buf_[128] = {};
  size_t buflen_ = 0;
  size_t outlen_;
};

// H': a hash of any length, from 64-byte BLAKE2b outputs chained for long
// ones.
void LongHash(std::span<uint8_t> out, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {}) {
  const size_t n = out.size();
  // The length is hashed in front of the input, so outputs of different lengths are unrelated. Up
  // to 64 bytes need just one hash.
  if (n <= 64) {
    Hasher h(n);
    h.Update32(static_cast<uint32_t>(n));
    h.Update(a);
    h.Update(b);
    h.Final(out.data());
    return;
  }
  uint8_t v[64];
  Hasher h(64);
  h.Update32(static_cast<uint32_t>(n));
  h.Update(a);
  h.Update(b);
  h.Final(v);
  uint8_t* o = out.data();
  std::memcpy(o, v, 32);
  o += 32;
  size_t left = n - 32;
  // Each link gives away only the first 32 bytes of its 64-byte hash. For n = 1024, 32 bytes come
  // from the first hash, 29 turns add 928, and the final hash supplies the remaining 64. The loop
  // leaves 33 to 64 bytes, which fits one digest.
  while (left > 64) {
    Hasher next(64);
    next.Update(v, 64);
    // Writing over v is fine because Update has already copied it into the hasher's buffer.
    next.Final(v);
    std::memcpy(o, v, 32);
    o += 32;
    left -= 32;
  }
  Hasher last(left);
  last.Update(v, 64);
  last.Final(o);
  explicit_bzero(v, sizeof v);
}

// ---- The memory-hard part.

struct Block {
  uint64_t v[kBlockWords];
};

// BLAKE2b's addition with twice the product of the low halves added, which makes the step depend
// on multiplication. For 3 and 5 it gives 8 + 2 * 15 = 38. Results wrap modulo 2^64.
inline uint64_t BlaMka(uint64_t x, uint64_t y) {
  constexpr uint64_t m = 0xFFFFFFFFULL;
  return x + y + 2 * ((x & m) * (y & m));
}

#define TESS_ARGON2_G(a, b, c, d) \
  do {                            \
    a = BlaMka(a, b);             \
    d = Rotr(d ^ a, 32);          \
    c = BlaMka(c, d);             \
    b = Rotr(b ^ c, 24);          \
    a = BlaMka(a, b);             \
    d = Rotr(d ^ a, 16);          \
    c = BlaMka(c, d);             \
    b = Rotr(b ^ c, 63);          \
  } while (0)

// The BLAKE2b round without its message words, on 16 words given by index.
inline void Permute(uint64_t* r, const std::array<int, 16>& i) {
  // These are references into r, so the rounds change the block in place, and the index list
  // decides which words form the state.
  uint64_t &v0 = r[i[0]], &v1 = r[i[1]], &v2 = r[i[2]], &v3 = r[i[3]];
  uint64_t &v4 = r[i[4]], &v5 = r[i[5]], &v6 = r[i[6]], &v7 = r[i[7]];
  uint64_t &v8 = r[i[8]], &v9 = r[i[9]], &v10 = r[i[10]], &v11 = r[i[11]];
  uint64_t &v12 = r[i[12]], &v13 = r[i[13]], &v14 = r[i[14]];
  uint64_t& v15 = r[i[15]];
  TESS_ARGON2_G(v0, v4, v8, v12);
  TESS_ARGON2_G(v1, v5, v9, v13);
  TESS_ARGON2_G(v2, v6, v10, v14);
  TESS_ARGON2_G(v3, v7, v11, v15);
  TESS_ARGON2_G(v0, v5, v10, v15);
  TESS_ARGON2_G(v1, v6, v11, v12);
  TESS_ARGON2_G(v2, v7, v8, v13);
  TESS_ARGON2_G(v3, v4, v9, v14);
}

constexpr std::array<std::array<int, 16>, 8> RowIndexes() {
  std::array<std::array<int, 16>, 8> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 16; ++j) out[i][j] = 16 * i + j;
  return out;
}
constexpr std::array<std::array<int, 16>, 8> ColumnIndexes() {
  std::array<std::array<int, 16>, 8> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // A column is two words wide, so eight columns cover the 16 words of a row. Column 1 takes
      // words 2, 3, 18, 19, 34, 35 and so on up to 114, 115.
      out[i][2 * j] = 2 * i + 16 * j;
      out[i][2 * j + 1] = 2 * i + 16 * j + 1;
    }
  return out;
}
constexpr auto kRows = RowIndexes();
constexpr auto kColumns = ColumnIndexes();

// next = G(prev, ref), XORed into next's old value when with_xor.
void FillBlock(const Block& prev, const Block& ref, Block& next,
               bool with_xor) {
  // r is permuted while keep holds the input for the final XOR. Since ref and prev are read in
  // full before next is written, next may be the same block as ref, as NextAddresses needs.
  Block r, keep;
  for (size_t i = 0; i < kBlockWords; ++i) r.v[i] = ref.v[i] ^ prev.v[i];
  if (with_xor) {
    for (size_t i = 0; i < kBlockWords; ++i) keep.v[i] = r.v[i] ^ next.v[i];
  } else {
    keep = r;
  }
  for (const auto& row : kRows) Permute(r.v, row);
  for (const auto& col : kColumns) Permute(r.v, col);
  for (size_t i = 0; i < kBlockWords; ++i) next.v[i] = keep.v[i] ^ r.v[i];
}

// The layout of the memory, shared read-only by the lane threads. Lanes lie one after another, so
// block i of lane l is at l * lane_length + i. The blocks belong to the unique_ptr in Argon2id,
// not to this struct.
struct Instance {
  Block* memory;
  uint32_t passes;
  uint32_t lanes;
  uint32_t memory_blocks;
  uint32_t segment_length;
  uint32_t lane_length;
};

void NextAddresses(Block& address, Block& input, const Block& zero) {
  // Word 6 counts the address blocks made for this segment. It is raised first, so the first block
  // uses 1, and each call yields 128 new addresses.
  input.v[6]++;
  FillBlock(zero, input, address, false);
  FillBlock(zero, address, address, false);
}

uint32_t ReferenceIndex(const Instance& in, uint32_t pass, uint32_t slice,
                        uint32_t index, uint32_t pseudo_rand, bool same_lane) {
  // The number of blocks that may be referenced. In the first pass these are the finished slices;
  // later, the three segments outside the current one. In its own lane a block may also use what
  // this segment has already filled, except the previous block, which is an input anyway. For
  // another lane, index 0 drops the last block of the area.
  uint32_t area;
  if (pass == 0) {
    if (slice == 0) {
      area = index - 1;
    } else if (same_lane) {
      area = slice * in.segment_length + index - 1;
    } else {
      area = slice * in.segment_length - (index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = in.lane_length - in.segment_length + index - 1;
  } else {
    area = in.lane_length - in.segment_length - (index == 0 ? 1 : 0);
  }
  uint64_t rel = pseudo_rand;
  // Squaring favours recent blocks. With area = 100 and pseudo_rand = 0x80000000, rel becomes
  // 2^30, the product shifted down is 25, and the position is 100 - 1 - 25 = 74.
  rel = (rel * rel) >> 32;
  rel = area - 1 - ((area * rel) >> 32);
  uint32_t start = 0;
  // After the first pass the oldest usable segment is the one following the current slice, so
  // positions count from there and wrap at the lane's end. For the last slice that is the start of
  // the lane, already 0.
  if (pass != 0 && slice != kSyncPoints - 1) {
    start = (slice + 1) * in.segment_length;
  }
  return static_cast<uint32_t>((start + rel) % in.lane_length);
}

void FillSegment(const Instance& in, uint32_t pass, uint32_t lane,
                 uint32_t slice) {
  // Argon2id: addresses independent of the data in the first half of the
  // first pass, taken from the previous block after it.
  const bool independent = pass == 0 && slice < kSyncPoints / 2;
  Block zero{}, input{}, address{};
  if (independent) {
    // These words tie the addresses to the position and parameters only; no password or salt
    // enters them, so this part's access pattern reveals nothing about either.
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = in.memory_blocks;
    input.v[4] = in.passes;
    input.v[5] = kTypeId;
  }
  uint32_t start = 0;
  if (pass == 0 && slice == 0) {
    // Blocks 0 and 1 were filled from the seed. Starting at 2 skips the refill at i = 0 in the
    // loop, so the first addresses are made here.
    start = 2;
    if (independent) NextAddresses(address, input, zero);
  }
  uint32_t curr = lane * in.lane_length + slice * in.segment_length + start;
  // The first block of a lane follows the lane's last block, written in the previous pass.
  uint32_t prev =
      curr % in.lane_length == 0 ? curr + in.lane_length - 1 : curr - 1;
  for (uint32_t i = start; i < in.segment_length; ++i, ++curr, ++prev) {
    // After a start at the lane's first block, prev was stepped past the lane's end; this brings
    // it back to the block just written.
    if (curr % in.lane_length == 1) prev = curr - 1;
    uint64_t rnd;
    if (independent) {
      if (i % kBlockWords == 0) NextAddresses(address, input, zero);
      rnd = address.v[i % kBlockWords];
    } else {
      rnd = in.memory[prev].v[0];
    }
    // The high half of rnd picks the lane and the low half the block within it.
    uint32_t ref_lane = static_cast<uint32_t>((rnd >> 32) % in.lanes);
    // In the very first slice no other lane has a finished segment to read.
    if (pass == 0 && slice == 0) ref_lane = lane;
    uint32_t ref_index = ReferenceIndex(
        in, pass, slice, i, static_cast<uint32_t>(rnd), ref_lane == lane);
    FillBlock(
        in.memory[prev],
        in.memory[static_cast<size_t>(in.lane_length) * ref_lane + ref_index],
        in.memory[curr], pass != 0);
  }
}

// The lanes of one slice only read blocks of earlier slices (or their own),
// so they are filled at once; a lane whose thread cannot start is filled
// here.
void FillSlice(const Instance& in, uint32_t pass, uint32_t slice) {
  std::vector<std::thread> threads;
  // Reserved in advance so that adding a thread never has to grow the vector while earlier threads
  // are running.
  threads.reserve(in.lanes);
  uint32_t lane = 1;
  for (; lane < in.lanes; ++lane) {
    try {
      threads.emplace_back(FillSegment, std::cref(in), pass, lane, slice);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (uint32_t l = lane; l < in.lanes; ++l) FillSegment(in, pass, l, slice);
  // Lane 0 runs on the calling thread, so a single lane starts no thread at all.
  FillSegment(in, pass, 0, slice);
  // The next slice reads blocks from every lane, so nothing may still be writing; the threads also
  // hold a reference to in.
  for (auto& t : threads) t.join();
}

void BlockFromBytes(Block& b, const uint8_t* p) {
  for (size_t i = 0; i < kBlockWords; ++i) b.v[i] = Load64(p + 8 * i);
}
void BytesFromBlock(uint8_t* p, const Block& b) {
  for (size_t i = 0; i < kBlockWords; ++i) Store64(p + 8 * i, b.v[i]);
}

// The working memory comes straight from the kernel, asked for as huge
// pages: touching 64 MiB a 4 KiB page at a time costs more than the
// hashing on machines where a page fault is expensive. Each lane's thread
// faults in (and the kernel clears) its own part.
Block* MapMemory(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null; it is turned into nullptr for the
  // caller's check.
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<Block*>(p);
}

// Deleter for the mapped memory. It carries the size because munmap needs it, and wipes the blocks
// first because they derive from the password.
struct Wiped {
  void operator()(Block* b) const {
    explicit_bzero(b, bytes);
    ::munmap(b, bytes);
  }
  size_t bytes;
};

}  // namespace

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kOk:
      return "OK";
    case Status::kOutputTooShort:
      return "Output is too short";
    case Status::kSaltTooShort:
      return "Salt is too short";
    case Status::kPassesTooFew:
      return "Time cost is too small";
    case Status::kLanesOutOfRange:
      return "Number of lanes is out of range";
    case Status::kMemoryTooLittle:
      return "Memory cost is too small";
    case Status::kOutOfMemory:
      return "Memory allocation error";
  }
  // Reached only for a value outside the enumerators above. Without a default case, compilers can
  // warn when a new status has no text.
  return "Unknown error code";
}

// out.size() sets the digest length and must be at most 64.
void Blake2b(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Hasher h(out.size());
  h.Update(in);
  h.Final(out.data());
}

Status Argon2id(const Params& p, std::span<const uint8_t> password,
                std::span<const uint8_t> salt, std::span<uint8_t> out,
                std::span<const uint8_t> secret,
                std::span<const uint8_t> associated) {
  // Checked in this order, so the first failure is the one reported, and nothing is allocated
  // before the parameters pass.
  if (out.size() < 4) return Status::kOutputTooShort;
  if (salt.size() < 8) return Status::kSaltTooShort;
  if (p.passes < 1) return Status::kPassesTooFew;
  if (p.lanes < 1 || p.lanes >= (1u << 24)) return Status::kLanesOutOfRange;
  // At least eight blocks per lane makes a segment at least two blocks long, enough room for the
  // two seeded ones.
  if (p.memory_kib < 2 * kSyncPoints * p.lanes) {
    return Status::kMemoryTooLittle;
  }

  Instance in{};
  in.passes = p.passes;
  in.lanes = p.lanes;
  // Rounded down to whole segments: 100 KiB with 3 lanes gives segments of 8 blocks, lanes of 32
  // and 96 blocks in use.
  in.segment_length = p.memory_kib / (p.lanes * kSyncPoints);
  in.memory_blocks = in.segment_length * p.lanes * kSyncPoints;
  in.lane_length = in.segment_length * kSyncPoints;

  const size_t bytes = static_cast<size_t>(in.memory_blocks) * kBlockBytes;
  Block* raw = MapMemory(bytes);
  if (raw == nullptr) return Status::kOutOfMemory;
  std::unique_ptr<Block, Wiped> memory(raw, Wiped{bytes});
  in.memory = raw;

  // H0 over the parameters and inputs, each input after its length.
  uint8_t seed[kPrehashBytes + 8];
  {
    Hasher h(kPrehashBytes);
    h.Update32(p.lanes);
    h.Update32(static_cast<uint32_t>(out.size()));
    // The requested size goes in, not the rounded one, so 100 and 96 KiB give different hashes
    // even where they use the same number of blocks.
    h.Update32(p.memory_kib);
    h.Update32(p.passes);
    h.Update32(kVersion);
    h.Update32(kTypeId);
    h.Update32(static_cast<uint32_t>(password.size()));
    h.Update(password);
    h.Update32(static_cast<uint32_t>(salt.size()));
    h.Update(salt);
    h.Update32(static_cast<uint32_t>(secret.size()));
    h.Update(secret);
    h.Update32(static_cast<uint32_t>(associated.size()));
    h.Update(associated);
    h.Final(seed);
  }
  uint8_t block_bytes[kBlockBytes];
  for (uint32_t lane = 0; lane < p.lanes; ++lane) {
    for (uint32_t j = 0; j < 2; ++j) {
      // The 8 bytes after the 64-byte prehash hold the block number and lane, so every starting
      // block differs while the prehash is computed once.
      Store32(seed + kPrehashBytes, j);
      Store32(seed + kPrehashBytes + 4, lane);
      LongHash(block_bytes, seed);
      BlockFromBytes(in.memory[static_cast<size_t>(lane) * in.lane_length + j],
                     block_bytes);
    }
  }
  explicit_bzero(seed, sizeof seed);

  for (uint32_t pass = 0; pass < p.passes; ++pass) {
    for (uint32_t slice = 0; slice < kSyncPoints; ++slice) {
      FillSlice(in, pass, slice);
    }
  }

  // A copy, so XORing in the other lanes leaves the working memory unchanged; with one lane it is
  // already the final block.
  Block final = in.memory[in.lane_length - 1];
  for (uint32_t lane = 1; lane < p.lanes; ++lane) {
    const Block& last = in.memory[static_cast<size_t>(lane) * in.lane_length +
                                  in.lane_length - 1];
    for (size_t i = 0; i < kBlockWords; ++i) final.v[i] ^= last.v[i];
  }
  BytesFromBlock(block_bytes, final);
  LongHash(out, block_bytes);
  explicit_bzero(block_bytes, sizeof block_bytes);
  explicit_bzero(&final, sizeof final);
  return Status::kOk;
}

}  // namespace argon2
