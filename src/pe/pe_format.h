// The numbers of the PE/COFF format that the parser and the feature steps
// use: structure sizes, field offsets, signatures, data-directory indexes and
// section flags. Each is named here once; the checks below tie the field
// offsets to the structure sizes.
#pragma once

#include <cstdint>

// ---- DOS header ----
inline constexpr uint64_t DOS_HEADER_SIZE = 64;
inline constexpr uint16_t DOS_MAGIC = 0x5A4D;  // "MZ"
inline constexpr uint64_t DOS_E_LFANEW = 60;   // u32: file offset of the PE signature
static_assert(DOS_E_LFANEW + 4 == DOS_HEADER_SIZE);

// ---- PE signature and COFF file header ----
inline constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint64_t PE_SIGNATURE_SIZE = 4;
inline constexpr uint64_t FILE_HEADER_SIZE = 20;
inline constexpr uint64_t FH_MACHINE = 0;                   // u16
inline constexpr uint64_t FH_NUMBER_OF_SECTIONS = 2;        // u16
inline constexpr uint64_t FH_TIME_DATE_STAMP = 4;           // u32
inline constexpr uint64_t FH_POINTER_TO_SYMBOL_TABLE = 8;   // u32
inline constexpr uint64_t FH_NUMBER_OF_SYMBOLS = 12;        // u32
inline constexpr uint64_t FH_SIZE_OF_OPTIONAL_HEADER = 16;  // u16
inline constexpr uint64_t FH_CHARACTERISTICS = 18;          // u16
static_assert(FH_CHARACTERISTICS + 2 == FILE_HEADER_SIZE);

// ---- optional header ----
// It starts right after the file header with its u16 Magic.
inline constexpr uint64_t OPTIONAL_HEADER_AT = PE_SIGNATURE_SIZE + FILE_HEADER_SIZE;  // from the signature
inline constexpr uint64_t OPTIONAL_MAGIC_SIZE = 2;
inline constexpr uint16_t OPTIONAL_MAGIC_PE32 = 0x10b;
inline constexpr uint16_t OPTIONAL_MAGIC_PE32PLUS = 0x20b;

// ---- data directories ----
inline constexpr uint32_t NUMBER_OF_DATA_DIRECTORIES = 16;
inline constexpr uint64_t DATA_DIRECTORY_SIZE = 8;  // u32 VirtualAddress, u32 Size
inline constexpr uint32_t DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr uint32_t DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr uint32_t DIRECTORY_ENTRY_SECURITY = 4;  // its "VirtualAddress" is a file offset
inline constexpr uint32_t DIRECTORY_ENTRY_BASERELOC = 5;

// ---- section table ----
inline constexpr uint64_t SECTION_HEADER_SIZE = 40;
inline constexpr uint64_t SECTION_NAME_SIZE = 8;       // at 0, NUL-padded
inline constexpr uint64_t SH_VIRTUAL_SIZE = 8;         // u32
inline constexpr uint64_t SH_VIRTUAL_ADDRESS = 12;     // u32
inline constexpr uint64_t SH_SIZE_OF_RAW_DATA = 16;    // u32
inline constexpr uint64_t SH_POINTER_TO_RAW_DATA = 20; // u32
inline constexpr uint64_t SH_CHARACTERISTICS = 36;     // u32
static_assert(SH_VIRTUAL_SIZE == SECTION_NAME_SIZE);
static_assert(SH_CHARACTERISTICS + 4 == SECTION_HEADER_SIZE);

// Section flags (the Characteristics word).
inline constexpr uint32_t SCN_ALIGN_MASK = 0x00F00000;  // a 4-bit code, not separate flags
inline constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

// ---- import directory ----
inline constexpr uint64_t IMPORT_DESCRIPTOR_SIZE = 20;
inline constexpr uint64_t ID_ORIGINAL_FIRST_THUNK = 0;  // u32 RVA of the lookup table
inline constexpr uint64_t ID_NAME = 12;                 // u32 RVA of the library name
inline constexpr uint64_t ID_FIRST_THUNK = 16;          // u32 RVA of the address table
static_assert(ID_FIRST_THUNK + 4 == IMPORT_DESCRIPTOR_SIZE);
// A lookup-table entry (u32 in PE32, u64 in PE32+) with its top bit set holds
// an ordinal in its low 16 bits; otherwise its low 31 bits are the RVA of a
// u16 hint followed by the name.
inline constexpr uint64_t ORDINAL_FLAG32 = 1ull << 31;
inline constexpr uint64_t ORDINAL_FLAG64 = 1ull << 63;
inline constexpr uint64_t ORDINAL_MASK = 0xFFFF;
inline constexpr uint32_t HINT_NAME_RVA_MASK = 0x7FFFFFFF;
inline constexpr uint64_t IMPORT_HINT_SIZE = 2;

// ---- export directory ----
inline constexpr uint64_t EXPORT_DIRECTORY_SIZE = 40;
inline constexpr uint64_t ED_BASE = 16;                     // u32 first ordinal
inline constexpr uint64_t ED_NUMBER_OF_FUNCTIONS = 20;      // u32
inline constexpr uint64_t ED_NUMBER_OF_NAMES = 24;          // u32
inline constexpr uint64_t ED_ADDRESS_OF_NAMES = 32;         // u32 RVA of u32 name RVAs
inline constexpr uint64_t ED_ADDRESS_OF_NAME_ORDINALS = 36; // u32 RVA of u16 indexes
static_assert(ED_ADDRESS_OF_NAME_ORDINALS + 4 == EXPORT_DIRECTORY_SIZE);

// ---- Rich header ----
// "Rich" ends the masked list; "DanS" (stored masked with the key that follows
// "Rich") starts it, then three masked zero words, then the entries.
inline constexpr uint32_t RICH_SIGNATURE = 0x68636952;  // "Rich"
inline constexpr uint32_t DANS_SIGNATURE = 0x536E6144;  // "DanS"
inline constexpr uint64_t DANS_HEADER_SIZE = 16;

// ---- certificate table (WIN_CERTIFICATE) ----
inline constexpr uint64_t WIN_CERTIFICATE_HEADER_SIZE = 8;
inline constexpr uint64_t WC_LENGTH = 0;            // u32 dwLength, header included
inline constexpr uint64_t WC_CERTIFICATE_TYPE = 6;  // u16 wCertificateType
static_assert(WC_CERTIFICATE_TYPE + 2 == WIN_CERTIFICATE_HEADER_SIZE);
inline constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;
