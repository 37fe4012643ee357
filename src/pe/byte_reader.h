// Bounds-checked little-endian reads from a file image. Every offset and
// length that comes from a file goes through these checks, in 64-bit
// arithmetic that cannot wrap, before any byte is touched.
#pragma once

#include <cstdint>
#include <cstring>


struct ByteView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  // True when the len bytes starting at off all lie inside the image.
  constexpr bool contains(uint64_t off, uint64_t len) const {
    return off <= size && len <= size - off;
  }

  bool u8(uint64_t off, uint8_t& out) const {
    if (!contains(off, 1)) return false;
    out = data[off];
    return true;
  }
  bool u16(uint64_t off, uint16_t& out) const {
    if (!contains(off, 2)) return false;
    out = static_cast<uint16_t>(data[off] | (data[off + 1] << 8));
    return true;
  }
  bool u32(uint64_t off, uint32_t& out) const {
    if (!contains(off, 4)) return false;
    out = static_cast<uint32_t>(data[off]) | (static_cast<uint32_t>(data[off + 1]) << 8) |
          (static_cast<uint32_t>(data[off + 2]) << 16) | (static_cast<uint32_t>(data[off + 3]) << 24);
    return true;
  }
  bool u64(uint64_t off, uint64_t& out) const {
    uint32_t lo = 0, hi = 0;
    if (!contains(off, 8)) return false;
    u32(off, lo);
    u32(off + 4, hi);
    out = static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  // Copies len bytes at off into dst; nothing is copied when they do not fit.
  bool copy(uint64_t off, void* dst, uint64_t len) const {
    if (!contains(off, len)) return false;
    if (len) std::memcpy(dst, data + off, len);
    return true;
  }
};

// Little-endian reads from a fixed buffer already known to be large enough
// (the raw header copies held in a parsed record).
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

