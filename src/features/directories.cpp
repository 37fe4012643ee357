// Data-directory, Rich-header and Authenticode features.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "features/feature_steps.h"
#include "features/hashing.h"
#include "pe/byte_reader.h"
#include "pe/pe_format.h"

namespace {

// Positions inside the data-directory group: Size and VirtualAddress of each
// directory, then the relocation flag; the last value is always 0.
constexpr size_t POS_DIRECTORY_PAIRS = 0;
constexpr size_t POS_RELOC_FLAG = POS_DIRECTORY_PAIRS + 2 * NUMBER_OF_DATA_DIRECTORIES;
static_assert(POS_RELOC_FLAG + 2 == DATADIR_GROUP.size);

// Positions inside the Rich-header group.
constexpr uint32_t RICH_BINS = 32;
constexpr size_t POS_RICH_PAIRS = 0;  // number of (comp-id, count) pairs
constexpr size_t POS_RICH_BINS = 1;
static_assert(POS_RICH_BINS + RICH_BINS == RICH_GROUP.size);

// Positions inside the Authenticode group; the others are always 0.
constexpr size_t POS_AUTH_COUNT = 0;
constexpr size_t POS_AUTH_NO_COUNTERSIGNER = 3;
constexpr size_t POS_AUTH_BAD_ENTRY = 4;
constexpr size_t POS_AUTH_COUNT_AGAIN = 5;
static_assert(POS_AUTH_COUNT_AGAIN < AUTHENTICODE_GROUP.size);

// DER content bytes of OID 1.2.840.113549.1.9.6 (PKCS #9 countersignature).
constexpr uint8_t COUNTERSIGNER_OID[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};

// DER SEQUENCE headers with a two-byte length of 201..9999 at positions
// 0 <= j < len - 4; every position is tested, so nested sequences count.
uint64_t count_sequence_headers(const uint8_t* blob, uint64_t len) {
  uint64_t count = 0;
  for (uint64_t j = 0; j + 4 < len; ++j) {
    if (blob[j] != 0x30 || blob[j + 1] != 0x82) continue;
    const unsigned length = blob[j + 2] * 256u + blob[j + 3];
    if (length >= 201 && length <= 9999) ++count;
  }
  return count;
}

// True when the OID starts at some position 0 <= j < len - 9, i.e. the
// occurrence must leave at least one blob byte after it.
bool has_countersigner(const uint8_t* blob, uint64_t len) {
  const uint64_t searched = len - 1;  // len > 9 here
  const uint64_t last = searched - sizeof(COUNTERSIGNER_OID);
  uint64_t j = 0;
  while (j <= last) {
    const void* hit = std::memchr(blob + j, COUNTERSIGNER_OID[0], last - j + 1);
    if (!hit) return false;
    j = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - blob);
    if (std::memcmp(blob + j, COUNTERSIGNER_OID, sizeof(COUNTERSIGNER_OID)) == 0) return true;
    ++j;
  }
  return false;
}

}  // namespace

void extract_datadirectories(const PEParsed& pe, GroupSpan<DATADIR_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid) return;

  const auto pairs = out.subspan<POS_DIRECTORY_PAIRS, 2 * NUMBER_OF_DATA_DIRECTORIES>();
  const uint32_t k = std::min(pe.NumberOfRvaAndSizes, NUMBER_OF_DATA_DIRECTORIES);
  for (uint32_t i = 0; i < k; ++i) {
    pairs[2 * i] = static_cast<float>(pe.data_directories[i].Size);
    pairs[2 * i + 1] = static_cast<float>(pe.data_directories[i].VirtualAddress);
  }
  if (pe.NumberOfRvaAndSizes > DIRECTORY_ENTRY_BASERELOC &&
      pe.data_directories[DIRECTORY_ENTRY_BASERELOC].Size != 0) {
    out[POS_RELOC_FLAG] = 1.0f;
  }
}

void extract_richheader(const PEParsed& pe, GroupSpan<RICH_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  // An invalid record's members must not be read; its Rich list is empty
  // anyway.
  if (!pe.valid) return;
  const size_t n = pe.rich_entries.size();
  if (n == 0) return;

  out[POS_RICH_PAIRS] = static_cast<float>(n / 2);
  const auto bins = out.subspan<POS_RICH_BINS, RICH_BINS>();
  for (size_t j = 0; j + 1 < n; j += 2) {
    // Key: the comp-id in plain decimal; weight: its count as a float.
    char key[16];
    const auto res = std::to_chars(key, key + sizeof(key), pe.rich_entries[j]);
    const uint32_t h = murmurhash3_x86_32(key, static_cast<int32_t>(res.ptr - key), 0);
    const float weight = static_cast<float>(pe.rich_entries[j + 1]);
    bins[hash_bin(h, RICH_BINS)] += hash_negative(h) ? -weight : weight;
  }
}

void extract_authenticode(const uint8_t* data, uint64_t size, const PEParsed& pe,
                          GroupSpan<AUTHENTICODE_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid || pe.NumberOfRvaAndSizes <= DIRECTORY_ENTRY_SECURITY) return;

  // The SECURITY entry's "VirtualAddress" is a file offset.
  const PEDataDirectory& dir = pe.data_directories[DIRECTORY_ENTRY_SECURITY];
  const ByteView image{data, size};
  if (dir.VirtualAddress == 0 || dir.Size == 0 || !image.contains(dir.VirtualAddress, dir.Size)) {
    return;
  }
  const uint64_t cert = dir.VirtualAddress;
  uint16_t type = 0;
  if (!image.contains(cert, WIN_CERTIFICATE_HEADER_SIZE) || !image.u16(cert + WC_CERTIFICATE_TYPE, type) ||
      type != WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
    out[POS_AUTH_BAD_ENTRY] = 1.0f;
    return;
  }

  out[POS_AUTH_COUNT] = 1.0f;
  uint32_t dw_length = 0;
  image.u32(cert + WC_LENGTH, dw_length);
  // dwLength - 8 wraps for a length below 8; the image end bounds the blob
  // whatever dwLength claims.
  const uint64_t left = size - cert - WIN_CERTIFICATE_HEADER_SIZE;
  const uint64_t claimed = static_cast<uint32_t>(dw_length - static_cast<uint32_t>(WIN_CERTIFICATE_HEADER_SIZE));
  const uint64_t len = claimed < left ? claimed : left;
  const uint8_t* blob = data + cert + WIN_CERTIFICATE_HEADER_SIZE;
  if (len <= 4) {
    out[POS_AUTH_NO_COUNTERSIGNER] = 1.0f;
    return;
  }

  const uint64_t c = count_sequence_headers(blob, len);
  if (c > 0) {
    out[POS_AUTH_COUNT] = static_cast<float>(c);
    out[POS_AUTH_COUNT_AGAIN] = static_cast<float>(c);
  }
  if (len <= sizeof(COUNTERSIGNER_OID) || !has_countersigner(blob, len)) out[POS_AUTH_NO_COUNTERSIGNER] = 1.0f;
}
