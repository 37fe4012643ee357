// SHA-256 (FIPS 180-4). Whole blocks are hashed in place from the caller's
// buffer; only the final one or two padded blocks are built on the stack, so
// no copy of the message is made.
#include "app/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>

// Declared extern in the header; compress_portable reads one entry per round, and compress_hw
// loads four at a time from index 4*i, with i below 16.
const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// Copied into a local state at the start of each digest, so this table is never written.
constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, uint64_t nblocks);

// Every call here passes an n between 2 and 25, so the left shift by 32-n never reaches 32, which
// would be undefined for uint32_t.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Hashes nblocks consecutive 64-byte blocks at p into state; the schedule w is rebuilt on the
// stack for each block.
void compress_portable(uint32_t state[8], const uint8_t* p, uint64_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(p + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + S1 + ch + SHA256_K[t] + w[t];
      const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's working variables are added to the state it started from, as compress_hw does
    // with save0 and save1.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The target attribute lets only this function use the SHA instructions; sha256_compute picks it
// only when sha256_hw_available reports them.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_hw(uint32_t state[8], const uint8_t* p,
                                                               uint64_t nblocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The rounds instruction wants the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i st1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);

  for (; nblocks > 0; --nblocks, p += 64) {
    const __m128i save0 = st0, save1 = st1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bswap);
    }
#pragma GCC unroll 16
    // Sixteen steps of four rounds make the 64. w is a ring of four groups indexed by i & 3, so
    // from step 4 on the new group overwrites the one from four steps back.
    for (int i = 0; i < 16; ++i) {
      if (i >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
        __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        w[i & 3] = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
      }
      __m128i msg = _mm_add_epi32(
          w[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&SHA256_K[4 * i])));
      // Each rounds instruction does two rounds from the low two words of msg, so the shuffle
      // brings the other two down for the second call.
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }

  // Converts back from the ABEF/CDGH layout to state[0..7] order, so the hex below reads the same
  // layout as after compress_portable.
  tmp = _mm_shuffle_epi32(st0, 0x1B);
  st1 = _mm_shuffle_epi32(st1, 0xB1);
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);
  st1 = _mm_alignr_epi8(st1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}

std::string digest(const uint8_t* data, uint64_t size, CompressFn compress) {
  uint32_t state[8];
  std::memcpy(state, H0, sizeof state);
  const uint64_t full = size / 64;
  if (full > 0) compress(state, data, full);

  // Padding: 0x80, zeros, then the bit length big-endian in the last 8 bytes;
  // one block when the tail leaves room for 9 more bytes, else two.
  uint8_t last[128] = {};
  const uint64_t tail = size % 64;
  if (tail > 0) std::memcpy(last, data + full * 64, tail);
  last[tail] = 0x80;
  // With size 55, tail 55 + 9 = 64 fits in one block. With size 56, 65 does not, so two blocks are
  // used and the length goes in last[120..127]. Size 0 gives one block holding only 0x80.
  const uint64_t nlast = tail + 9 <= 64 ? 1 : 2;
  const uint64_t bits = size * 8;
  // With i = 0 the lowest byte goes at the block's end: for size 3, bits is 24 and last[63]
  // becomes 24.
  for (int i = 0; i < 8; ++i) last[nlast * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(state, last, nlast);

  char hex[65];
  // Each call writes eight digits and a null. The last null lands in hex[64], so the buffer needs
  // 65 bytes and the string takes only 64.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", state[i]);
  return std::string(hex, 64);
}

}  // namespace

bool sha256_hw_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  // Leaf 7, subleaf 0, reports SHA in EBX; a processor without that leaf gets the portable path.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

std::string sha256_compute_portable(const uint8_t* data, uint64_t size) {
  return digest(data, size, compress_portable);
}

std::string sha256_compute_hw(const uint8_t* data, uint64_t size) {
  return digest(data, size, compress_hw);
}

std::string sha256_compute(const uint8_t* data, uint64_t size) {
  // The processor check runs once, on the first call; initialising the static is thread-safe, and
  // every later call reuses the chosen function.
  static const CompressFn fn = sha256_hw_available() ? compress_hw : compress_portable;
  return digest(data, size, fn);
}
