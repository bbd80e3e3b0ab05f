/*
 * Hashes a byte stream in 64-byte blocks. Update gathers input in buf_ and passes full blocks to
 * Block, which folds them into the eight words of state_; Finish sends its padding through Update
 * as well and then writes state_ out big-endian. Block chooses its route on each call, and both
 * routes keep state_ in the same word order, so a digest may change route between blocks. That
 * choice is one process-wide atomic, while a hasher has no locking of its own.
 */
#include "base/sha256.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace base {
namespace {

// Both routes index this table by round number, and ShaNiBlock loads four neighbouring entries at
// a time, so order and contiguity matter.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Reading byte by byte works at any alignment and on either byte order. The widening to uint32_t
// comes before the shift because a uint8_t would promote to int, where 0x80 << 24 does not fit.
uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

void StoreBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

#if defined(__x86_64__)
// The processor's SHA extensions: a block in some 200 instructions instead
// of some 2,500. The rounds go four at a time, the message schedule for
// the next groups alongside, as the instructions' pairing asks.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaNiBlock(uint32_t* state,
                                                            const uint8_t* p) {
  // Reverses the bytes inside each 32-bit lane: message bytes 00 01 02 03 become the lane value
  // 0x00010203, as LoadBig32 would give.
  const __m128i order =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // The lane names here read from the high lane down, so the plain load of state[0..3] is DCBA.
  // The round instruction wants the words grouped as ABEF and CDGH.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);  // ABEF
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);       // CDGH
  const __m128i abef_in = abef, cdgh_in = cdgh;
  __m128i w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), order);
  }
#pragma GCC unroll 16
  // w is a ring of four vectors: in pass g, w[g & 3] holds schedule words 4g to 4g+3. The vector
  // for a later group is built in place over the one sixteen words older.
  for (int g = 0; g < 16; ++g) {
    __m128i& cur = w[g & 3];
    __m128i msg = _mm_add_epi32(
        cur, _mm_loadu_si128(
                 reinterpret_cast<const __m128i*>(kRound.data() + 4 * g)));
    // Does two rounds with the low two lanes of msg and returns the new ABEF; the old ABEF then
    // serves as CDGH. The second call swaps the roles back, so the names are right again after
    // four rounds.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
    // Passes 0 to 2 need nothing here, as words 0 to 15 come from the message. Pass 3 completes
    // words 16 to 19 and pass 14 completes 60 to 63.
    if (g >= 3 && g <= 14) {
      __m128i& next = w[(g + 1) & 3];
      // The alignr picks the words seven places back: for g = 3 these are words 9 to 12. It needs
      // the previous group unaltered, so it must run before the msg1 step below overwrites that
      // group.
      next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g + 3) & 3], 4));
      next = _mm_sha256msg2_epu32(next, cur);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    if (g >= 1 && g <= 12) {
      // Starts the group twelve words ahead of cur, adding the small-sigma terms to the oldest
      // words. Pass 1 thus prepares words 16 to 19, which pass 3 completes.
      __m128i& prev = w[(g + 3) & 3];
      prev = _mm_sha256msg1_epu32(prev, cur);
    }
  }
  abef = _mm_add_epi32(abef, abef_in);
  cdgh = _mm_add_epi32(cdgh, cdgh_in);
  tmp = _mm_shuffle_epi32(abef, 0x1B);      // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool CpuHasShaNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // These bits are taken before the second query overwrites c.
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

// Whether blocks go through the SHA extensions; decided once, and the
// tests turn it off to check the portable rounds on every machine.
std::atomic<int> use_sha_ni{-1};

bool UseShaNi() {
#if defined(__x86_64__)
  // Relaxed order is enough, since no other data depends on the flag. Threads that meet -1
  // together may each run the detection, which gives the same answer.
  int v = use_sha_ni.load(std::memory_order_relaxed);
  if (v < 0) {
    v = CpuHasShaNi() ? 1 : 0;
    use_sha_ni.store(v, std::memory_order_relaxed);
  }
  return v == 1;
#else
  return false;
#endif
}

}  // namespace

bool SetSha256ExtensionsForTesting(bool on) {
  // Asking through UseShaNi settles an undecided -1 first, so the result is a real setting that
  // can be passed back to restore it.
  const bool was = UseShaNi();
#if defined(__x86_64__)
  use_sha_ni.store(on && CpuHasShaNi() ? 1 : 0, std::memory_order_relaxed);
#else
  (void)on;
#endif
  return was;
}

void PlainSha256Hasher::Reset() {
  // buf_ needs no clearing: with buffered_ at 0 its old bytes are never hashed.
  state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  buffered_ = 0;
  total_ = 0;
}

void PlainSha256Hasher::Block(const uint8_t* p) {
#if defined(__x86_64__)
  if (UseShaNi()) {
    ShaNiBlock(state_.data(), p);
    return;
  }
#endif
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 =
        std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 =
        std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The words move down one place, last first, so each is copied before it is overwritten; only
    // e and a receive new values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void PlainSha256Hasher::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  total_ += n;
  if (buffered_ > 0) {
    // Tops up a partial block first. With 10 bytes buffered and 100 arriving, 54 complete the
    // block and the other 46 end up in buf_.
    const size_t take = std::min(n, buf_.size() - buffered_);
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // Without this return, the last line would set buffered_ to the leftover n, which is 0, and
    // lose the bytes just gathered. Outside Update, buffered_ stays below 64.
    if (buffered_ < buf_.size()) return;
    Block(buf_.data());
    buffered_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) Block(p);
  if (n > 0) std::memcpy(buf_.data(), p, n);
  buffered_ = n;
}

std::array<uint8_t, 32> PlainSha256Hasher::Finish() {
  // Taken before the padding goes through Update, which adds to total_.
  const uint64_t bits = total_ * 8;
  // Padding: one 0x80 byte, zeros up to 56 bytes into a block, then the
  // message length in bits, big-endian.
  uint8_t pad[72] = {0x80};
  // Counts the 0x80 byte too. With 55 bytes buffered it is 1, and 1 + 8 fills the block; with 56
  // it is 64, and 64 + 8 takes all 72 bytes of pad and ends a second block.
  const size_t zeros = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) {
    pad[zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  const uint64_t keep = total_;
  Update({reinterpret_cast<const char*>(pad), zeros + 8});
  total_ = keep;
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i) StoreBig32(out.data() + 4 * i, state_[i]);
  return out;
}

std::array<uint8_t, 32> PlainSha256(std::string_view data) {
  PlainSha256Hasher h;
  h.Update(data);
  return h.Finish();
}

}  // namespace base
