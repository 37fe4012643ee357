// PeBuilder: a small header-only helper that lays out PE images byte by byte
// for tests, including hostile ones.
//
// The constructor writes a minimal, consistent skeleton:
//   - DOS header: "MZ" at 0, e_lfanew at 60 (default 0x100, leaving room for
//     a Rich header between 0x80 and e_lfanew);
//   - "PE\0\0" at e_lfanew, COFF header at e_lfanew + 4 (Machine 0x14C or
//     0x8664, NumberOfSections 0, SizeOfOptionalHeader 224 or 240);
//   - optional header at e_lfanew + 24 (Magic 0x10B or 0x20B, alignments
//     0x1000/0x200, SizeOfHeaders 0x400, NumberOfRvaAndSizes 16, all data
//     directories 0);
//   - the image zero-filled up to `size` bytes.
// Everything else is up to the test. Every write grows the image when it
// lands past the end; resize() sets the final size exactly (use it last to
// cut an image short).
//
// Offsets: opt_off() is the optional header, section_header_off(i) the i-th
// 40-byte section header (it follows SizeOfOptionalHeader as last set through
// size_of_optional_header()). rva_off(rva) maps an RVA to a file offset
// through the sections added with add_section() (throws when none holds it),
// so tables can be written by RVA.
//
// Example:
//   PeBuilder b(PeBuilder::PE32PLUS);
//   b.entry_point(0x1010);
//   // name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics
//   b.add_section({".text", 0x1000, 0x1000, 0x200, 0x400, 0x60000020});
//   b.add_imports(0x1100, {{"KERNEL32.dll", {PeBuilder::Fn::name("ExitProcess"),
//                                            PeBuilder::Fn::ord(23)}}});
//   b.add_exports(0x1800, {.base = 1, .num_functions = 3, .names = {"f"},
//                          .name_ordinals = {1}});
//   b.add_rich(0x80, 0x1234abcd, {0x00010000, 3});
//   b.add_certificate(0x800, 0x10);   // SECURITY entry + WIN_CERTIFICATE
//   b.add_overlay(100, 0xCC);
//   b.poke32(b.opt_off() + 16, 0xDEAD);   // any raw byte, any offset
//   PEParsed pe = parse_pe(b.data(), b.size());
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

class PeBuilder {
 public:
  enum Kind { PE32, PE32PLUS };

  // One section header, fields in file order. `name` holds the raw bytes of
  // the 8-byte Name field (shorter names are NUL-padded, longer ones cut at 8).
  struct Section {
    std::string name = {};
    uint32_t VirtualSize = 0;
    uint32_t VirtualAddress = 0;
    uint32_t SizeOfRawData = 0;
    uint32_t PointerToRawData = 0;
    uint32_t Characteristics = 0;
    uint32_t PointerToRelocations = 0;
    uint32_t PointerToLinenumbers = 0;
    uint16_t NumberOfRelocations = 0;
    uint16_t NumberOfLinenumbers = 0;
  };

  // One import thunk: by name (hint/name entry written), by ordinal (top bit
  // set), or a raw thunk value written as is (e.g. 0x0000000100002000).
  struct Fn {
    enum Type { NAME, ORDINAL, RAW } type = NAME;
    std::string text = {};  // the imported name (NAME)
    uint16_t hint = 0;  // hint of the hint/name entry (NAME)
    uint64_t value = 0; // ordinal (ORDINAL) or thunk value (RAW)
    static Fn name(const std::string& n, uint16_t hint = 0) { return Fn{NAME, n, hint, 0}; }
    static Fn ord(uint16_t o) { return Fn{ORDINAL, {}, 0, o}; }
    static Fn raw(uint64_t v) { return Fn{RAW, {}, 0, v}; }
  };

  struct ImportDll {
    std::string dll = {};
    std::vector<Fn> functions = {};
    bool use_oft = true;  // false: OriginalFirstThunk 0, names only in FirstThunk
  };

  struct Exports {
    uint32_t base = 1;
    uint32_t num_functions = 0;
    std::vector<std::string> names = {};       // written in this order
    std::vector<uint16_t> name_ordinals = {};  // written as given (may differ in length)
    // When set, NumberOfNames holds this value instead of names.size().
    bool override_num_names = false;
    uint32_t num_names = 0;
  };

  explicit PeBuilder(Kind kind = PE32, uint32_t lfanew = 0x100, uint64_t size = 0x400)
      : kind_(kind), lfanew_(lfanew) {
    img_.assign(size, 0);
    poke16(0, 0x5A4D);
    poke32(60, lfanew);
    poke32(lfanew, 0x00004550);
    machine(kind == PE32 ? 0x14C : 0x8664);
    size_of_optional_header(kind == PE32 ? 224 : 240);
    opt16(0, kind == PE32 ? 0x10B : 0x20B);
    opt32(32, 0x1000);  // SectionAlignment
    opt32(36, 0x200);   // FileAlignment
    opt32(60, 0x400);   // SizeOfHeaders
    number_of_rva_and_sizes(16);
  }

  // An image of n zero bytes with no header at all.
  static PeBuilder blank(uint64_t n) {
    PeBuilder b;
    b.img_.assign(n, 0);
    return b;
  }

  // ---- the image ----
  const uint8_t* data() const { return img_.data(); }
  uint64_t size() const { return img_.size(); }
  std::vector<uint8_t>& bytes() { return img_; }
  PeBuilder& resize(uint64_t n) {
    img_.resize(n, 0);
    return *this;
  }
  bool pe32plus() const { return kind_ == PE32PLUS; }

  // ---- raw writes (little-endian, any offset; grow the image) ----
  PeBuilder& poke8(uint64_t off, uint8_t v) { return poke_le(off, v, 1); }
  PeBuilder& poke16(uint64_t off, uint16_t v) { return poke_le(off, v, 2); }
  PeBuilder& poke32(uint64_t off, uint32_t v) { return poke_le(off, v, 4); }
  PeBuilder& poke64(uint64_t off, uint64_t v) { return poke_le(off, v, 8); }
  PeBuilder& poke_bytes(uint64_t off, const void* p, uint64_t n) {
    grow(off + n);
    if (n) std::memcpy(img_.data() + off, p, n);
    return *this;
  }
  PeBuilder& poke_bytes(uint64_t off, std::initializer_list<uint8_t> v) {
    return poke_bytes(off, v.begin(), v.size());
  }
  // The string's bytes, followed by a NUL when nul is set.
  PeBuilder& poke_str(uint64_t off, const std::string& s, bool nul = true) {
    poke_bytes(off, s.data(), s.size());
    if (nul) poke8(off + s.size(), 0);
    return *this;
  }
  PeBuilder& fill(uint64_t off, uint64_t n, uint8_t v) {
    grow(off + n);
    if (n) std::memset(img_.data() + off, v, n);
    return *this;
  }

  // ---- DOS / PE signature ----
  uint32_t lfanew() const { return lfanew_; }
  // Writes e_lfanew only; the headers already written stay where they are.
  PeBuilder& e_lfanew(uint32_t v) { return poke32(60, v); }

  // ---- COFF file header (at e_lfanew + 4) ----
  uint64_t coff_off() const { return uint64_t(lfanew_) + 4; }
  PeBuilder& coff16(uint32_t field, uint16_t v) { return poke16(coff_off() + field, v); }
  PeBuilder& coff32(uint32_t field, uint32_t v) { return poke32(coff_off() + field, v); }
  PeBuilder& machine(uint16_t v) { return coff16(0, v); }
  PeBuilder& number_of_sections(uint16_t v) { return coff16(2, v); }
  PeBuilder& time_date_stamp(uint32_t v) { return coff32(4, v); }
  PeBuilder& pointer_to_symbol_table(uint32_t v) { return coff32(8, v); }
  PeBuilder& number_of_symbols(uint32_t v) { return coff32(12, v); }
  // Also moves where later section headers are written.
  PeBuilder& size_of_optional_header(uint16_t v) {
    soh_ = v;
    return coff16(16, v);
  }
  PeBuilder& characteristics(uint16_t v) { return coff16(18, v); }

  // ---- optional header (at e_lfanew + 24) ----
  uint64_t opt_off() const { return uint64_t(lfanew_) + 24; }
  PeBuilder& opt8(uint32_t field, uint8_t v) { return poke8(opt_off() + field, v); }
  PeBuilder& opt16(uint32_t field, uint16_t v) { return poke16(opt_off() + field, v); }
  PeBuilder& opt32(uint32_t field, uint32_t v) { return poke32(opt_off() + field, v); }
  PeBuilder& opt64(uint32_t field, uint64_t v) { return poke64(opt_off() + field, v); }
  PeBuilder& magic(uint16_t v) { return opt16(0, v); }
  PeBuilder& entry_point(uint32_t v) { return opt32(16, v); }
  PeBuilder& section_alignment(uint32_t v) { return opt32(32, v); }
  PeBuilder& file_alignment(uint32_t v) { return opt32(36, v); }
  PeBuilder& size_of_image(uint32_t v) { return opt32(56, v); }
  PeBuilder& size_of_headers(uint32_t v) { return opt32(60, v); }
  PeBuilder& checksum(uint32_t v) { return opt32(64, v); }
  PeBuilder& subsystem(uint16_t v) { return opt16(68, v); }
  PeBuilder& dll_characteristics(uint16_t v) { return opt16(70, v); }
  // Width follows the kind: u32 in PE32, u64 in PE32+.
  PeBuilder& image_base(uint64_t v) {
    return pe32plus() ? opt64(24, v) : opt32(28, static_cast<uint32_t>(v));
  }
  PeBuilder& number_of_rva_and_sizes(uint32_t v) { return opt32(pe32plus() ? 108 : 92, v); }
  uint64_t data_dir_off(unsigned i) const { return opt_off() + (pe32plus() ? 112 : 96) + 8ull * i; }
  // Writes directory i at its fixed place whatever NumberOfRvaAndSizes says.
  PeBuilder& data_dir(unsigned i, uint32_t va, uint32_t size) {
    poke32(data_dir_off(i), va);
    return poke32(data_dir_off(i) + 4, size);
  }

  // ---- sections ----
  uint64_t section_table_off() const { return opt_off() + soh_; }
  uint64_t section_header_off(uint32_t i) const { return section_table_off() + 40ull * i; }
  size_t section_count() const { return sections_.size(); }
  // Writes the next section header and sets NumberOfSections to the number
  // added (override afterwards with number_of_sections() if needed).
  // Returns the section's index.
  uint32_t add_section(const Section& s) {
    const uint32_t i = static_cast<uint32_t>(sections_.size());
    write_section_header(i, s);
    sections_.push_back(s);
    number_of_sections(static_cast<uint16_t>(sections_.size()));
    return i;
  }
  // Writes header i without recording it (for crafted tables).
  PeBuilder& write_section_header(uint32_t i, const Section& s) {
    const uint64_t o = section_header_off(i);
    char name[8] = {};
    std::memcpy(name, s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    poke_bytes(o, name, 8);
    poke32(o + 8, s.VirtualSize);
    poke32(o + 12, s.VirtualAddress);
    poke32(o + 16, s.SizeOfRawData);
    poke32(o + 20, s.PointerToRawData);
    poke32(o + 24, s.PointerToRelocations);
    poke32(o + 28, s.PointerToLinenumbers);
    poke16(o + 32, s.NumberOfRelocations);
    poke16(o + 34, s.NumberOfLinenumbers);
    return poke32(o + 36, s.Characteristics);
  }
  // File offset of an RVA through the added sections.
  uint64_t rva_off(uint32_t rva) const {
    for (const Section& s : sections_) {
      const uint64_t span = s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
      if (rva >= s.VirtualAddress && rva - uint64_t(s.VirtualAddress) < span)
        return uint64_t(s.PointerToRawData) + (rva - s.VirtualAddress);
    }
    throw std::logic_error("PeBuilder::rva_off: RVA not in any added section");
  }

  // ---- import table ----
  // Descriptor (20 bytes) at an RVA.
  PeBuilder& import_descriptor(uint32_t rva, uint32_t oft, uint32_t name, uint32_t ft) {
    const uint64_t o = rva_off(rva);
    poke32(o, oft);
    poke32(o + 4, 0);
    poke32(o + 8, 0);
    poke32(o + 12, name);
    return poke32(o + 16, ft);
  }
  // Thunk array at an RVA, thunk width by kind; no terminator is added.
  PeBuilder& thunks(uint32_t rva, const std::vector<uint64_t>& values) {
    const uint64_t o = rva_off(rva);
    for (size_t i = 0; i < values.size(); ++i) {
      if (pe32plus())
        poke64(o + 8 * i, values[i]);
      else
        poke32(o + 4 * i, static_cast<uint32_t>(values[i]));
    }
    return *this;
  }
  // Hint/name entry at an RVA; returns the RVA just after it (2-aligned).
  uint32_t hint_name(uint32_t rva, uint16_t hint, const std::string& name) {
    const uint64_t o = rva_off(rva);
    poke16(o, hint);
    poke_str(o + 2, name);
    return align(rva + 2 + static_cast<uint32_t>(name.size()) + 1, 2);
  }
  uint64_t ordinal_flag() const { return pe32plus() ? 0x8000000000000000ull : 0x80000000ull; }

  // Lays out a whole import table from `rva` on, inside an added section:
  // descriptors (with a zero terminator), then per library its lookup
  // thunks, address thunks, hint/name entries and name. Sets data
  // directory 1. Returns the RVA just past what was written.
  uint32_t add_imports(uint32_t rva, const std::vector<ImportDll>& dlls) {
    const uint32_t w = pe32plus() ? 8 : 4;
    uint32_t cur = rva + 20 * static_cast<uint32_t>(dlls.size() + 1);
    for (size_t k = 0; k < dlls.size(); ++k) {
      const ImportDll& d = dlls[k];
      const uint32_t n = static_cast<uint32_t>(d.functions.size());
      const uint32_t ilt = cur;
      const uint32_t iat = ilt + w * (n + 1);
      cur = iat + w * (n + 1);
      std::vector<uint64_t> vals;
      for (const Fn& f : d.functions) {
        if (f.type == Fn::ORDINAL) {
          vals.push_back(ordinal_flag() | f.value);
        } else if (f.type == Fn::RAW) {
          vals.push_back(f.value);
        } else {
          vals.push_back(cur);
          cur = hint_name(cur, f.hint, f.text);
        }
      }
      vals.push_back(0);
      thunks(ilt, vals);
      thunks(iat, vals);
      const uint32_t name = cur;
      poke_str(rva_off(name), d.dll);
      cur = align(name + static_cast<uint32_t>(d.dll.size()) + 1, 4);
      import_descriptor(rva + 20 * static_cast<uint32_t>(k), d.use_oft ? ilt : 0, name, iat);
    }
    import_descriptor(rva + 20 * static_cast<uint32_t>(dlls.size()), 0, 0, 0);
    data_dir(1, rva, 20 * static_cast<uint32_t>(dlls.size() + 1));
    return cur;
  }

  // ---- export directory ----
  // The 40-byte directory at an RVA (AddressOfFunctions written as given).
  PeBuilder& export_directory(uint32_t rva, uint32_t base, uint32_t num_functions,
                              uint32_t num_names, uint32_t address_of_functions,
                              uint32_t address_of_names, uint32_t address_of_name_ordinals) {
    const uint64_t o = rva_off(rva);
    fill(o, 16, 0);
    poke32(o + 16, base);
    poke32(o + 20, num_functions);
    poke32(o + 24, num_names);
    poke32(o + 28, address_of_functions);
    poke32(o + 32, address_of_names);
    return poke32(o + 36, address_of_name_ordinals);
  }
  // Lays out the directory, the name RVA array, the name-ordinal array and
  // the names from `rva` on (AddressOfFunctions is left 0: nothing reads
  // it). Sets data directory 0. Returns the RVA just past what was written.
  uint32_t add_exports(uint32_t rva, const Exports& e) {
    const uint32_t nn = static_cast<uint32_t>(e.names.size());
    const uint32_t names_rva = rva + 40;
    const uint32_t ords_rva = names_rva + 4 * nn;
    uint32_t cur = align(ords_rva + 2 * static_cast<uint32_t>(e.name_ordinals.size()), 4);
    for (uint32_t i = 0; i < nn; ++i) {
      poke32(rva_off(names_rva + 4 * i), cur);
      poke_str(rva_off(cur), e.names[i]);
      cur += static_cast<uint32_t>(e.names[i].size()) + 1;
    }
    for (size_t i = 0; i < e.name_ordinals.size(); ++i)
      poke16(rva_off(ords_rva + 2 * static_cast<uint32_t>(i)), e.name_ordinals[i]);
    export_directory(rva, e.base, e.num_functions, e.override_num_names ? e.num_names : nn, 0,
                     nn ? names_rva : 0, e.name_ordinals.empty() ? 0 : ords_rva);
    data_dir(0, rva, cur - rva);
    return align(cur, 4);
  }

  // ---- Rich header ----
  // Writes "DanS"^key at dans_off, three dwords (0^key), the entries ^ key,
  // then "Rich" and the key. Returns the offset of the "Rich" dword.
  uint64_t add_rich(uint64_t dans_off, uint32_t key, const std::vector<uint32_t>& entries) {
    poke32(dans_off, 0x536E6144u ^ key);
    for (int i = 1; i <= 3; ++i) poke32(dans_off + 4 * i, key);
    uint64_t o = dans_off + 16;
    for (uint32_t v : entries) {
      poke32(o, v ^ key);
      o += 4;
    }
    rich_sig(o, key);
    return o;
  }
  // Only the "Rich" dword and the key after it.
  PeBuilder& rich_sig(uint64_t off, uint32_t key) {
    poke32(off, 0x68636952u);
    return poke32(off + 4, key);
  }

  // ---- certificate table ----
  // Sets data directory 4 (SECURITY) to (file_off, size) and writes a
  // WIN_CERTIFICATE header at file_off; the image grows to file_off + size.
  PeBuilder& add_certificate(uint32_t file_off, uint32_t size, uint16_t cert_type = 2,
                             uint16_t revision = 0x0200) {
    data_dir(4, file_off, size);
    grow(uint64_t(file_off) + size);
    poke32(file_off, size);
    poke16(uint64_t(file_off) + 4, revision);
    return poke16(uint64_t(file_off) + 6, cert_type);
  }

  // ---- overlay ----
  // Appends n bytes of `v` at the end of the image; returns their offset.
  uint64_t add_overlay(uint64_t n, uint8_t v = 0xA5) {
    const uint64_t at = img_.size();
    fill(at, n, v);
    return at;
  }

  static uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

 private:
  PeBuilder& poke_le(uint64_t off, uint64_t v, unsigned n) {
    grow(off + n);
    for (unsigned i = 0; i < n; ++i) img_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  void grow(uint64_t end) {
    if (end > img_.size()) img_.resize(end, 0);
  }

  Kind kind_ = PE32;
  uint32_t lfanew_ = 0x100;
  uint16_t soh_ = 224;
  std::vector<uint8_t> img_;
  std::vector<Section> sections_;
};
