/*
 * Checks SHA-256 against known digests, including the empty message, a two-block message and a
 * million-byte message. It also checks message lengths on each side of the 64-byte block and
 * padding edges. Finally it checks that the hardware and portable back ends give the same digest.
 * hash_of passes a string's bytes and explicit size to sha256_compute, and the lowercase hex
 * result is compared as a string. The hardware comparison is skipped when sha256_hw_available
 * reports no support.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/intake.h"
#include "app/sha256.h"

namespace {

// Passing the size explicitly means embedded NUL bytes are hashed like any other byte.
std::string hash_of(const std::string& s) {
  return sha256_compute(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The default entry point and the portable one must each give the same digest for every
    // vector.
    EXPECT_EQ(hash_of(c.msg), c.digest) << c.msg.size() << " bytes";
    EXPECT_EQ(sha256_compute_portable(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()),
              c.digest)
        << c.msg.size() << " bytes, portable";
  }
}

// Lengths around the block and padding boundaries; digests from sha256sum.
TEST(Sha256, PaddingBoundaries) {
  struct Case {
    size_t len;
    const char* digest;
  };
  const Case cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
  // With 55 bytes, the 0x80 pad byte and the 8-byte length fill exactly 64 bytes. A 56-byte
  // message therefore needs a second block. The same holds one block later for 119 and 120.
  for (const Case& c : cases) EXPECT_EQ(hash_of(std::string(c.len, 'a')), c.digest) << c.len;
}

// Both back ends give the same digest for every length across a few blocks
// and for a large random buffer.
TEST(Sha256, HardwarePathMatchesPortable) {
  if (!sha256_hw_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  // A fixed seed makes any mismatch reproduce with the same buffer.
  std::mt19937 rng(42);
  std::vector<uint8_t> buf(1 << 20);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Every length from 0 to 300 covers the empty input, each partial final block and several full
  // blocks. ASSERT stops at the first length that differs.
  for (size_t len = 0; len <= 300; ++len) {
    ASSERT_EQ(sha256_compute_hw(buf.data(), len), sha256_compute_portable(buf.data(), len)) << len;
  }
  EXPECT_EQ(sha256_compute_hw(buf.data(), buf.size()),
            sha256_compute_portable(buf.data(), buf.size()));
  // Unaligned start.
  EXPECT_EQ(sha256_compute_hw(buf.data() + 3, 4097), sha256_compute_portable(buf.data() + 3, 4097));
}

}  // namespace
