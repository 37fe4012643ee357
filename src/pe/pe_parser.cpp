// PE image parser: headers, section table, overlay, Rich header, imports,
// exports and the warning texts. Every read goes through ByteView.
#include "pe/pe_parser.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "pe/byte_helpers.h"
#include "pe/byte_reader.h"
#include "pe/pe_format.h"
#include "pe/pe_internal.h"

namespace {

// Bound for 32-bit wrapping: spans that reach it wrap, and only smaller images get the block
// index, whose counts are uint32.
constexpr uint64_t TWO_POW_32 = 1ull << 32;

// Layout of the optional header fields that differ between PE32 and PE32+.
struct OptLayout {
  uint32_t required;
  uint32_t image_base;
  uint32_t stack_reserve, stack_commit, heap_reserve, heap_commit;
  uint32_t number_of_rva;
  uint32_t data_dirs;
};
// PE32+ offsets move where a field widens to 8 bytes. The stack and heap sizes sit at 72, 76, 80,
// 84 versus 72, 80, 88, 96, and the directories end at 96 + 16 × 8 = 224 versus 112 + 16 × 8 =
// 240.
constexpr OptLayout PE32_LAYOUT{224, 28, 72, 76, 80, 84, 92, 96};
constexpr OptLayout PE32PLUS_LAYOUT{240, 24, 72, 80, 88, 96, 108, 112};
// The data directories end the part of the optional header that must be
// present.
static_assert(PE32_LAYOUT.data_dirs + NUMBER_OF_DATA_DIRECTORIES * DATA_DIRECTORY_SIZE == PE32_LAYOUT.required);
static_assert(PE32PLUS_LAYOUT.data_dirs + NUMBER_OF_DATA_DIRECTORIES * DATA_DIRECTORY_SIZE ==
              PE32PLUS_LAYOUT.required);

// Limits of the table walks.
constexpr uint64_t MAX_IMPORT_DESCRIPTORS = 10000;
constexpr uint64_t MAX_THUNKS_PER_LIBRARY = 10000;
constexpr uint64_t MAX_LIBRARY_NAME = 256;
constexpr uint64_t MAX_SYMBOL_NAME = 10000;
constexpr uint32_t MAX_EXPORT_COUNT = 99999;  // names, and functions
// The Rich header is looked for in [128, 1024) of the image.
constexpr uint64_t RICH_SEARCH_START = 128;
constexpr uint64_t RICH_SEARCH_END = 1024;
// More sections than this in the file header earn a warning.
constexpr uint16_t MANY_SECTIONS = 96;

// Reads a u32 (PE32) or u64 (PE32+) field, widened to u64.
uint64_t read_wide(const ByteView& v, uint64_t off, bool plus) {
  // x starts at 0 and is returned whatever the read reports, so a field the read does not fill
  // comes back as 0.
  if (plus) {
    uint64_t x = 0;
    v.u64(off, x);
    return x;
  }
  uint32_t x = 0;
  v.u32(off, x);
  return x;
}

// Fills pe from the optional header at file offset o. parse_pe has already checked that o +
// l.required lies inside the image, so every read here, the directories included, stays in the
// view.
void read_optional_header(const ByteView& v, uint64_t o, const OptLayout& l, PEParsed& pe) {
  auto r8 = [&](uint32_t f, uint8_t& out) { v.u8(o + f, out); };
  auto r16 = [&](uint32_t f, uint16_t& out) { v.u16(o + f, out); };
  auto r32 = [&](uint32_t f, uint32_t& out) { v.u32(o + f, out); };
  r8(2, pe.MajorLinkerVersion);
  r8(3, pe.MinorLinkerVersion);
  r32(4, pe.SizeOfCode);
  r32(8, pe.SizeOfInitializedData);
  r32(12, pe.SizeOfUninitializedData);
  r32(16, pe.AddressOfEntryPoint);
  r32(20, pe.BaseOfCode);
  pe.ImageBase = read_wide(v, o + l.image_base, pe.is_pe32plus);
  r32(32, pe.SectionAlignment);
  r32(36, pe.FileAlignment);
  r16(40, pe.MajorOperatingSystemVersion);
  r16(42, pe.MinorOperatingSystemVersion);
  r16(44, pe.MajorImageVersion);
  r16(46, pe.MinorImageVersion);
  r16(48, pe.MajorSubsystemVersion);
  r16(50, pe.MinorSubsystemVersion);
  r32(56, pe.SizeOfImage);
  r32(60, pe.SizeOfHeaders);
  r32(64, pe.CheckSum);
  r16(68, pe.Subsystem);
  r16(70, pe.DllCharacteristics);
  pe.SizeOfStackReserve = read_wide(v, o + l.stack_reserve, pe.is_pe32plus);
  pe.SizeOfStackCommit = read_wide(v, o + l.stack_commit, pe.is_pe32plus);
  pe.SizeOfHeapReserve = read_wide(v, o + l.heap_reserve, pe.is_pe32plus);
  pe.SizeOfHeapCommit = read_wide(v, o + l.heap_commit, pe.is_pe32plus);
  r32(l.number_of_rva, pe.NumberOfRvaAndSizes);
  // With NumberOfRvaAndSizes 2, only entries 0 and 1 are filled and the rest keep their zero
  // defaults. A count above the array size is capped here and warned about in add_warnings.
  const uint32_t n = std::min(pe.NumberOfRvaAndSizes, NUMBER_OF_DATA_DIRECTORIES);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = l.data_dirs + static_cast<uint32_t>(DATA_DIRECTORY_SIZE) * i;
    r32(at, pe.data_directories[i].VirtualAddress);
    r32(at + 4, pe.data_directories[i].Size);
  }
}

// Stops at the first NUL or at SECTION_NAME_SIZE bytes, since a full-length name has no
// terminator, then drops trailing spaces: ".TEXT " followed by NULs becomes ".text".
std::string section_name(const uint8_t raw[SECTION_NAME_SIZE]) {
  size_t len = 0;
  while (len < SECTION_NAME_SIZE && raw[len] != 0) ++len;
  while (len > 0 && raw[len - 1] == 0x20) --len;
  std::string name(reinterpret_cast<const char*>(raw), len);
  tolower_in_place(name);
  return name;
}

// Entropy of every section whose raw data lies inside the image. When the
// table declares much more raw data than the image holds (overlapping
// sections, up to 65,535 of them), the counts come from a block index
// instead of a fresh pass per section; both roads give the same counts.
void section_entropies(const uint8_t* data, uint64_t size, std::vector<PESection>& sections) {
  uint64_t declared = 0;
  for (const PESection& s : sections) {
    const uint64_t end = uint64_t(s.PointerToRawData) + s.SizeOfRawData;
    if (s.SizeOfRawData != 0 && end <= size) declared += s.SizeOfRawData;
  }
  // Take a 1 MiB image whose 100 sections each declare the whole file: declared is 100 MiB, above
  // 2 + 16 MiB, so the index is built once instead of making 100 full passes. The size bound keeps
  // its uint32 counts from overflowing.
  const bool indexed = size < TWO_POW_32 && declared > 2 * size + (16ull << 20);
  std::optional<ByteCountIndex> index;  // built only on the indexed road
  if (indexed) index.emplace(data, size);
  for (PESection& s : sections) {
    const uint64_t end = uint64_t(s.PointerToRawData) + s.SizeOfRawData;
    if (s.SizeOfRawData == 0 || end > size) continue;
    if (indexed) {
      // Zeroed because range_counts adds into the array.
      uint64_t counts[256] = {};
      index->range_counts(s.PointerToRawData, end, counts);
      s.entropy = entropy_from_counts(counts, s.SizeOfRawData);
    } else {
      s.entropy = calc_entropy(data + s.PointerToRawData, s.SizeOfRawData);
    }
  }
}

void read_sections(const ByteView& v, uint64_t table, PEParsed& pe) {
  // The count comes from the file header copied in parse_pe. With no sections, or with the first
  // header outside the image, pe.sections stays empty and no overlay is set; a header running past
  // the image ends the table.
  const uint16_t count = load_u16(pe.file_header.data() + FH_NUMBER_OF_SECTIONS);
  if (count == 0 || !v.contains(table, SECTION_HEADER_SIZE)) return;
  pe.sections.reserve(count);
  uint64_t max_end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t h = table + SECTION_HEADER_SIZE * i;
    uint8_t raw[SECTION_HEADER_SIZE];
    if (!v.copy(h, raw, SECTION_HEADER_SIZE)) break;
    PESection s;
    s.name = section_name(raw);
    s.VirtualSize = load_u32(raw + SH_VIRTUAL_SIZE);
    s.VirtualAddress = load_u32(raw + SH_VIRTUAL_ADDRESS);
    s.SizeOfRawData = load_u32(raw + SH_SIZE_OF_RAW_DATA);
    s.PointerToRawData = load_u32(raw + SH_POINTER_TO_RAW_DATA);
    s.Characteristics = load_u32(raw + SH_CHARACTERISTICS);
    max_end = std::max(max_end, uint64_t(s.PointerToRawData) + s.SizeOfRawData);
    pe.sections.push_back(std::move(s));
  }
  section_entropies(v.data, v.size, pe.sections);
  // The overlay is whatever follows the furthest raw end of any header read. With a 10000-byte
  // image and a furthest end of 9000, overlay_offset is 9000 and overlay_size is 1000.
  if (max_end != 0 && max_end < v.size) {
    pe.overlay_offset = max_end;
    pe.overlay_size = v.size - max_end;
  }
}

// ---- Rich header ----

void read_rich(const ByteView& v, PEParsed& pe) {
  // The 4 taken off keeps the key that follows the signature inside the window. With 1024 bytes or
  // more, the last candidate is 1016 and its key fills 1020..1023.
  const uint64_t limit = std::min(v.size, RICH_SEARCH_END) - 4;
  uint64_t k = 0;
  bool found = false;
  for (uint64_t p = RICH_SEARCH_START; p < limit; p += 4) {
    uint32_t x = 0;
    if (v.u32(p, x) && x == RICH_SIGNATURE) {
      k = p;
      found = true;
      break;
    }
  }
  if (!found) return;
  uint32_t key = 0;
  if (!v.u32(k + 4, key)) return;
  uint64_t j = 0;
  found = false;
  // DANS_SIGNATURE is sought in its XOR-masked form, from the same start up to the signature, so
  // both markers must lie in order inside the window.
  for (uint64_t p = RICH_SEARCH_START; p < k; p += 4) {
    uint32_t x = 0;
    if (v.u32(p, x) && (x ^ key) == DANS_SIGNATURE) {
      j = p;
      found = true;
      break;
    }
  }
  if (!found) return;
  // Every dword from the end of the DANS header up to the signature is unmasked and kept in file
  // order. All reads lie below k, which is inside the image.
  for (uint64_t m = j + DANS_HEADER_SIZE; m < k; m += 4) {
    uint32_t x = 0;
    v.u32(m, x);
    pe.rich_entries.push_back(x ^ key);
  }
}

// ---- import and export walks ----

// Spends a fixed allowance; once a spend does not fit, nothing more does.
struct Budget {
  uint64_t left;
  bool take(uint64_t cost) {
    if (cost > left) {
      left = 0;
      return false;
    }
    left -= cost;
    return true;
  }
};

// Collects one entry per import descriptor. The walk ends at the descriptor with zero name and
// FirstThunk, at one running past the image, after MAX_IMPORT_DESCRIPTORS, or once a budget runs
// out. Descriptors whose name or thunk array does not map (map returns 0), or whose name is empty,
// are passed over.
void walk_imports(const ByteView& v, RvaMap& map, PEParsed& pe) {
  const PEDataDirectory& dir = pe.data_directories[DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return;
  const uint32_t d = map.map(dir.VirtualAddress);
  if (d == 0 || !v.contains(d, IMPORT_DESCRIPTOR_SIZE)) return;
  const uint64_t w = pe.is_pe32plus ? 8 : 4;
  // thunks_left is shared by all libraries and paid before each thunk is read, so skipped thunks
  // use it up too.
  uint64_t thunks_left = kImportThunkBudget;
  Budget bytes{kImportBytesBudget};
  bool exhausted = false;
  for (uint64_t k = 0; k < MAX_IMPORT_DESCRIPTORS && !exhausted && thunks_left != 0; ++k) {
    const uint64_t at = d + IMPORT_DESCRIPTOR_SIZE * k;
    uint8_t desc[IMPORT_DESCRIPTOR_SIZE];
    if (!v.copy(at, desc, IMPORT_DESCRIPTOR_SIZE)) break;
    const uint32_t oft = load_u32(desc + ID_ORIGINAL_FIRST_THUNK);
    const uint32_t name = load_u32(desc + ID_NAME);
    const uint32_t ft = load_u32(desc + ID_FIRST_THUNK);
    if (name == 0 && ft == 0) break;
    const uint32_t n = map.map(name);
    if (n == 0) continue;
    PEImportEntry entry;
    entry.dll = read_cstring(v.data, v.size, n, MAX_LIBRARY_NAME);
    if (entry.dll.empty()) continue;
    const uint32_t t = oft != 0 ? oft : ft;
    if (t == 0) continue;
    const uint32_t a = map.map(t);
    if (a == 0) continue;
    // Each kept function is also charged its library name: "kernel32.dll" with "ExitProcess" costs
    // 12 + 1 + kStringOverhead + 11 bytes.
    const uint64_t charge_base = entry.dll.size() + 1 + kStringOverhead;
    for (uint64_t l = 0; l < MAX_THUNKS_PER_LIBRARY; ++l) {
      if (thunks_left == 0) {
        exhausted = true;
        break;
      }
      --thunks_left;
      const uint64_t at_thunk = uint64_t(a) + w * l;
      if (!v.contains(at_thunk, w)) break;
      const uint64_t val = read_wide(v, at_thunk, pe.is_pe32plus);
      if (val == 0) break;
      const uint64_t top = pe.is_pe32plus ? ORDINAL_FLAG64 : ORDINAL_FLAG32;
      std::string fn;
      if (val & top) {
        fn = entry.dll + ":ordinal" + std::to_string(val & ORDINAL_MASK);
      } else {
        const uint32_t h = map.map(static_cast<uint32_t>(val) & HINT_NAME_RVA_MASK);
        if (h == 0) continue;
        fn = read_cstring(v.data, v.size, uint64_t(h) + IMPORT_HINT_SIZE, MAX_SYMBOL_NAME);
        if (fn.empty()) continue;
      }
      if (!bytes.take(charge_base + fn.size())) {
        exhausted = true;
        break;
      }
      entry.functions.push_back(std::move(fn));
    }
    // Kept even with no functions, or with only those gathered before a budget ran out.
    pe.imports.push_back(std::move(entry));
  }
}

// Lists named exports in name-table order, then an "ordinal<n>" entry for each function index no
// name refers to. When the byte budget runs out it returns at once, so a list cut short in the
// names pass gets no ordinal entries.
void walk_exports(const ByteView& v, RvaMap& map, PEParsed& pe) {
  const PEDataDirectory& dir = pe.data_directories[DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return;
  const uint32_t x = map.map(dir.VirtualAddress);
  uint8_t ed[EXPORT_DIRECTORY_SIZE];
  if (x == 0 || !v.copy(x, ed, EXPORT_DIRECTORY_SIZE)) return;
  const uint32_t base = load_u32(ed + ED_BASE);
  const uint32_t num_functions = load_u32(ed + ED_NUMBER_OF_FUNCTIONS);
  const uint32_t num_names = load_u32(ed + ED_NUMBER_OF_NAMES);
  const uint32_t names_rva = load_u32(ed + ED_ADDRESS_OF_NAMES);
  const uint32_t ords_rva = load_u32(ed + ED_ADDRESS_OF_NAME_ORDINALS);
  Budget bytes{kExportBytesBudget};

  if (num_names >= 1 && num_names <= MAX_EXPORT_COUNT) {
    const uint32_t p = map.map(names_rva);
    if (p != 0) {
      for (uint64_t i = 0; i < num_names; ++i) {
        uint32_t name_rva = 0;
        if (!v.u32(uint64_t(p) + 4 * i, name_rva)) break;
        const uint32_t s = map.map(name_rva);
        if (s == 0) continue;
        std::string name = read_cstring(v.data, v.size, s, MAX_SYMBOL_NAME);
        if (name.empty()) continue;
        if (!bytes.take(name.size() + kStringOverhead)) return;
        pe.exports.push_back(std::move(name));
      }
    }
  }

  // With no names, or with an ordinal table that does not map, every function index is listed.
  // Counts above MAX_EXPORT_COUNT skip this pass entirely.
  if (num_functions > num_names && num_functions <= MAX_EXPORT_COUNT) {
    // The name-ordinal entries as a 65,536-bit set, looked up by i & 0xFFFF.
    std::vector<bool> named(65536, false);
    const uint32_t q = num_names != 0 ? map.map(ords_rva) : 0;
    if (q != 0) {
      for (uint64_t c = 0; c < num_names; ++c) {
        uint16_t ord = 0;
        if (!v.u16(uint64_t(q) + 2 * c, ord)) break;
        named[ord] = true;
      }
    }
    for (uint32_t i = 0; i < num_functions; ++i) {
      if (named[i & 0xFFFF]) continue;
      // The number adds the export base modulo 2^32: base 1 and index 0 give "ordinal1".
      std::string s = "ordinal" + std::to_string(static_cast<uint32_t>(base + i));
      if (!bytes.take(s.size() + kStringOverhead)) return;
      pe.exports.push_back(std::move(s));
    }
  }
}

// Appends warnings in a fixed order: entry point, section count, each section's checks in table
// order, directory count, then Rich header. One section can add several.
void add_warnings(uint64_t size, PEParsed& pe) {
  std::vector<std::string>& w = pe.warnings;
  const uint32_t ep = pe.AddressOfEntryPoint;
  if (ep != 0) {
    bool inside = false;
    for (const PESection& s : pe.sections) {
      // A section whose end wraps has an end below its start, so it never holds the entry point.
      const uint32_t end = s.VirtualAddress + s.VirtualSize;  // modulo 2^32
      if (s.VirtualAddress <= ep && ep < end) {
        inside = true;
        break;
      }
    }
    if (!inside) w.emplace_back("AddressOfEntryPoint lies outside the sections' boundaries...");
    if (ep < pe.SizeOfHeaders) w.emplace_back("SizeOfHeaders is smaller than AddressOfEntryPoint...");
  }
  // Uses the stored count, not the number of headers that could be read.
  if (load_u16(pe.file_header.data() + FH_NUMBER_OF_SECTIONS) > MANY_SECTIONS) w.emplace_back("Too many sections...");
  for (const PESection& s : pe.sections) {
    if ((s.Characteristics & SCN_MEM_EXECUTE) && (s.Characteristics & SCN_MEM_WRITE))
      w.emplace_back("Suspicious flags set for section...");
    if (s.SizeOfRawData != 0 && static_cast<uint32_t>(s.PointerToRawData + s.SizeOfRawData) > size)
      w.emplace_back("...SizeOfRawData is larger than file.");
    if (s.PointerToRawData != 0 && s.PointerToRawData > size)
      w.emplace_back("...PointerToRawData points beyond the end of the file.");
    if (s.VirtualSize == 0 && s.SizeOfRawData == 0) w.emplace_back("...Contents are null-bytes.");
    if (s.VirtualSize > 0x10000000u) w.emplace_back("...VirtualSize is extremely large > 256MiB");
    if (s.VirtualAddress > 0x10000000u) w.emplace_back("...VirtualAddress is beyond 0x10000000");
  }
  if (pe.NumberOfRvaAndSizes > NUMBER_OF_DATA_DIRECTORIES)
    w.emplace_back("Suspicious NumberOfRvaAndSizes in the Optional Header...");
  // An empty list gives no warning; only entries that are all zero do.
  if (!pe.rich_entries.empty() &&
      std::all_of(pe.rich_entries.begin(), pe.rich_entries.end(), [](uint32_t e) { return e == 0; }))
    w.emplace_back("Rich Header is malformed...");
}

}  // namespace

// ---- entry points ----

uint32_t rva_to_offset(const PEParsed& pe, uint32_t rva, uint64_t size) {
  // Walks the table in order. The first section whose [VirtualAddress, VirtualAddress +
  // max(VirtualSize, SizeOfRawData)) holds rva, and whose offset falls inside the image, wins. For
  // VA 0x1000, VirtualSize 0x800, SizeOfRawData 0x1000 and PointerToRawData 0x400, rva 0x1800
  // gives offset 0xC00.
  for (const PESection& s : pe.sections) {
    if (rva < s.VirtualAddress) continue;
    const uint32_t span = std::max(s.VirtualSize, s.SizeOfRawData);
    const uint32_t end = s.VirtualAddress + span;  // modulo 2^32
    if (rva >= end) continue;
    const uint32_t off = rva - s.VirtualAddress + s.PointerToRawData;  // modulo 2^32
    // An offset past the image lets later sections try the same rva.
    if (off < size) return off;
  }
  return 0;
}

// The security directory's VirtualAddress is used as a file offset. The whole blob and its header
// must lie in the image, and only the first certificate's type is checked.
bool has_authenticode_signature(const uint8_t* data, uint64_t size, const PEParsed& pe) {
  if (!pe.valid || pe.NumberOfRvaAndSizes <= DIRECTORY_ENTRY_SECURITY) return false;
  const PEDataDirectory& sec = pe.data_directories[DIRECTORY_ENTRY_SECURITY];
  if (sec.VirtualAddress == 0 || sec.Size == 0) return false;
  if (uint64_t(sec.VirtualAddress) + sec.Size > size) return false;
  if (uint64_t(sec.VirtualAddress) + WIN_CERTIFICATE_HEADER_SIZE > size) return false;
  const ByteView v{data, size};
  uint16_t type = 0;
  return v.u16(uint64_t(sec.VirtualAddress) + WC_CERTIFICATE_TYPE, type) && type == WIN_CERT_TYPE_PKCS_SIGNED_DATA;
}

// Each step returns pe as it stands when its header is missing or wrong. No DOS magic, no PE
// signature or an unknown optional magic leave valid false; a truncated optional header returns
// valid with one warning and no sections.
PEParsed parse_pe(const uint8_t* data, uint64_t size) {
  PEParsed pe;
  const ByteView v{data, size};
  if (size < DOS_HEADER_SIZE) return pe;
  v.copy(0, pe.dos_header.data(), DOS_HEADER_SIZE);
  if (load_u16(pe.dos_header.data()) != DOS_MAGIC) return pe;

  const uint64_t lfanew = load_u32(pe.dos_header.data() + DOS_E_LFANEW);
  const uint64_t o = lfanew + OPTIONAL_HEADER_AT;
  if (o > size) return pe;
  uint32_t sig = 0;
  if (!v.u32(lfanew, sig) || sig != PE_SIGNATURE) return pe;
  v.copy(lfanew + PE_SIGNATURE_SIZE, pe.file_header.data(), FILE_HEADER_SIZE);

  if (o + OPTIONAL_MAGIC_SIZE > size) return pe;
  v.u16(o, pe.Magic);
  const OptLayout* layout = nullptr;
  if (pe.Magic == OPTIONAL_MAGIC_PE32) {
    layout = &PE32_LAYOUT;
  } else if (pe.Magic == OPTIONAL_MAGIC_PE32PLUS) {
    pe.is_pe32plus = true;
    layout = &PE32PLUS_LAYOUT;
  } else {
    return pe;
  }
  if (o + layout->required > size) {
    pe.warnings.emplace_back("Corrupt header...");
    pe.valid = true;
    return pe;
  }

  read_optional_header(v, o, *layout, pe);
  // The table follows the optional header as sized by the file header's SizeOfOptionalHeader, not
  // by layout->required.
  read_sections(v, o + load_u16(pe.file_header.data() + FH_SIZE_OF_OPTIONAL_HEADER), pe);

  // The map reads pe.sections, so it is made only once they are in place. Each directory is walked
  // only when the stored count covers its entry.
  RvaMap map(pe, size);
  read_rich(v, pe);
  if (pe.NumberOfRvaAndSizes > DIRECTORY_ENTRY_IMPORT) walk_imports(v, map, pe);
  if (pe.NumberOfRvaAndSizes > DIRECTORY_ENTRY_EXPORT) walk_exports(v, map, pe);

  add_warnings(size, pe);
  pe.valid = true;
  return pe;
}

// ---- ByteCountIndex ----

ByteCountIndex::ByteCountIndex(const uint8_t* data, uint64_t size)
    : data_(data), rows_(size / kBlock + 1) {
  // Row k counts each byte value over the first k whole blocks. Row 0 is all zeros and a trailing
  // partial block is in no row, so 2.5 blocks give 3 rows: none, block 0, blocks 0 and 1.
  prefix_.assign(rows_ * 256, 0);
  uint64_t running[256] = {};
  for (uint64_t k = 1; k < rows_; ++k) {
    count_bytes(data + (k - 1) * kBlock, kBlock, running);
    uint32_t* row = prefix_.data() + k * 256;
    for (int b = 0; b < 256; ++b) row[b] = static_cast<uint32_t>(running[b]);
  }
}

// Adds the counts of [begin, end) into counts. Short ranges are counted directly; longer ones are
// the difference of two prefix rows, corrected at each edge.
void ByteCountIndex::range_counts(uint64_t begin, uint64_t end, uint64_t counts[256]) const {
  if (end - begin < 2 * kBlock) {
    count_bytes(data_ + begin, end - begin, counts);
    return;
  }
  // Snap each edge to its nearer block boundary (that lies inside the
  // image), then add or remove the bytes between edge and boundary.
  auto snap = [&](uint64_t x) {
    const uint64_t lo = x / kBlock;
    // Rounds up only past mid-block and only when that row exists, so the row is always there and
    // each edge correction stays under one block.
    const bool up = (x - lo * kBlock) > kBlock / 2 && lo + 1 < rows_;
    return up ? lo + 1 : lo;
  };
  const uint64_t kb = snap(begin), ke = snap(end);
  const uint32_t* rb = prefix_.data() + kb * 256;
  const uint32_t* re = prefix_.data() + ke * 256;
  uint64_t add[256] = {}, sub[256] = {};
  const uint64_t bb = kb * kBlock, be = ke * kBlock;
  // With blocks of B bytes and begin = 1.75B, begin snaps up to row 2 and [1.75B, 2B) is added
  // back. The end edge mirrors this.
  if (bb < begin) count_bytes(data_ + bb, begin - bb, sub);
  else count_bytes(data_ + begin, bb - begin, add);
  if (be < end) count_bytes(data_ + be, end - be, add);
  else count_bytes(data_ + end, be - end, sub);
  for (int b = 0; b < 256; ++b)
    counts[b] += uint64_t(re[b]) - rb[b] + add[b] - sub[b];
}

// ---- RvaMap ----

RvaMap::RvaMap(const PEParsed& pe, uint64_t size) : pe_(pe), size_(size) {}

// Small tables use the linear walk; larger ones build the stretches once and binary-search them.
// upper_bound finds the first stretch starting above rva, and the one before it holds rva;
// starts_[0] is 0, so k is never negative.
uint32_t RvaMap::map(uint32_t rva) {
  if (pe_.sections.size() <= 16) return rva_to_offset(pe_, rva, size_);
  if (!built_) build();
  const size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), uint64_t(rva)) -
                                       starts_.begin()) - 1;
  if (owner_[k] < 0) return 0;
  const PESection& s = pe_.sections[static_cast<size_t>(owner_[k])];
  return rva - s.VirtualAddress + s.PointerToRawData;  // modulo 2^32
}

void RvaMap::build() {
  // Each section holds the RVAs in [VA, VA + span) when that does not pass
  // 2^32, restricted to those whose offset (modulo 2^32) is below the image
  // size: at most two intervals. A sweep then gives each stretch of RVAs the
  // lowest-numbered section holding it, as the linear walk would.
  struct Event {
    uint64_t at;
    bool open;
    uint32_t idx;
  };
  std::vector<Event> ev;
  ev.reserve(pe_.sections.size() * 4);
  for (size_t i = 0; i < pe_.sections.size(); ++i) {
    const PESection& s = pe_.sections[i];
    const uint64_t va = s.VirtualAddress;
    const uint64_t span = std::max(s.VirtualSize, s.SizeOfRawData);
    // Sections with no span, or whose end reaches 2^32, are left out, since rva_to_offset's
    // wrapped end makes them hold nothing there either.
    if (span == 0 || va + span >= TWO_POW_32) continue;
    // Mapped offsets wrap modulo 2^32, so file offsets in [2^32, 2^32 + size) count as inside too.
    // With size 0x1000, PointerToRawData 0xFFFFF800 and span 0x1000, only the second add keeps
    // RVAs: va + 0x800 to va + 0x1000, whose offsets wrap to 0..0x800.
    const uint64_t t0 = s.PointerToRawData, t1 = t0 + span;  // file offsets before wrapping
    auto add = [&](uint64_t lo, uint64_t hi) {
      lo = std::max(lo, t0);
      hi = std::min(hi, t1);
      if (lo >= hi) return;
      ev.push_back({va + (lo - t0), true, static_cast<uint32_t>(i)});
      ev.push_back({va + (hi - t0), false, static_cast<uint32_t>(i)});
    };
    // From 2^32 bytes up, every wrapped offset is below the size and t1 is below 2^33, so the
    // whole span is kept.
    if (size_ >= TWO_POW_32) {
      add(0, 2 * TWO_POW_32);
    } else {
      add(0, size_);
      add(TWO_POW_32, TWO_POW_32 + size_);
    }
  }
  // Events at one position are applied together before the owner is chosen, so their order among
  // themselves does not matter.
  std::sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  starts_.assign(1, 0);
  owner_.assign(1, -1);
  std::set<uint32_t> active;
  for (size_t e = 0; e < ev.size();) {
    const uint64_t at = ev[e].at;
    for (; e < ev.size() && ev[e].at == at; ++e) {
      if (ev[e].open) active.insert(ev[e].idx);
      else active.erase(ev[e].idx);
    }
    const int64_t own = active.empty() ? -1 : int64_t(*active.begin());
    if (own == owner_.back()) continue;
    // This happens only at RVA 0: the initial stretch takes the owner instead of leaving an empty
    // stretch before it.
    if (starts_.back() == at) {
      owner_.back() = own;
    } else {
      starts_.push_back(at);
      owner_.push_back(own);
    }
  }
  built_ = true;
}
