// Every real and hand-made odd PE file in the shared corpora parses, and the
// parsed records agree with what the corpus manifest states about each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"

namespace {

namespace fs = std::filesystem;

// A missing or unreadable file yields an empty vector rather than an error, which the size check
// and the 65535sects.exe branch rely on.
std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Invariants that hold for any record.
void check_record(const PEParsed& pe, const std::vector<uint8_t>& img) {
  // A record that failed to parse must hold no tables or warnings and must keep is_pe32plus false.
  if (!pe.valid) {
    EXPECT_TRUE(pe.sections.empty() && pe.imports.empty() && pe.exports.empty() &&
                pe.rich_entries.empty() && pe.warnings.empty());
    EXPECT_FALSE(pe.is_pe32plus);
  }
  for (const PESection& s : pe.sections) {
    EXPECT_GE(s.entropy, 0.0);
    EXPECT_LE(s.entropy, 8.0);
    // Entropy is compared only when the raw range fits. Widening to uint64_t keeps a sum like
    // 0xFFFFFF00 + 0x200 from wrapping to 0x100 and passing the bound.
    if (s.SizeOfRawData && uint64_t(s.PointerToRawData) + s.SizeOfRawData <= img.size()) {
      EXPECT_EQ(s.entropy, calc_entropy(img.data() + s.PointerToRawData, s.SizeOfRawData));
    }
  }
  // An overlay, when present, runs exactly to the image end; with none, offset and size must both
  // be 0.
  EXPECT_EQ(pe.overlay_offset + pe.overlay_size, pe.overlay_size ? img.size() : 0u);
  for (const PEImportEntry& e : pe.imports) {
    EXPECT_FALSE(e.dll.empty());
    EXPECT_LE(e.dll.size(), 256u);
  }
}

TEST(Corpus, OddFilesParse) {
  const fs::path dir = fs::path(QV_SHARED_DIR) / "corpus-odd";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  int files = 0, valid = 0;
  for (const auto& ent : fs::directory_iterator(dir)) {
    if (!ent.is_regular_file()) continue;
    SCOPED_TRACE(ent.path().filename().string());
    const std::vector<uint8_t> img = slurp(ent.path());
    const PEParsed pe = parse_pe(img.data(), img.size());
    check_record(pe, img);
    // The result is discarded; each odd file only has to get through the signature check.
    has_authenticode_signature(img.data(), img.size(), pe);
    ++files;
    valid += pe.valid;
  }
  // Both counts must be positive, so an empty corpus, or one where no file parses, fails.
  EXPECT_GT(files, 0);
  EXPECT_GT(valid, 0);
  // An empty vector means the file is absent, and the 65535-section check is then skipped.
  const std::vector<uint8_t> img = slurp(dir / "65535sects.exe");
  if (!img.empty()) {
    const PEParsed pe = parse_pe(img.data(), img.size());
    EXPECT_TRUE(pe.valid);
    EXPECT_EQ(pe.sections.size(), 65535u);
  }
}

TEST(Corpus, ManifestFacts) {
  const fs::path dir = fs::path(QV_SHARED_DIR) / "corpus";
  std::ifstream manifest(dir / "MANIFEST.tsv");
  if (!manifest) GTEST_SKIP() << dir << " is absent";
  std::string line;
  std::getline(manifest, line);  // header
  int checked = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) col.push_back(c);
    // Short rows are skipped. Column 0 names the file, 1 gives its byte size, 5 is a comma list of
    // kinds, and 8, when present, is a comma list of traits.
    if (col.size() < 6) continue;
    SCOPED_TRACE(col[0]);
    const std::vector<uint8_t> img = slurp(dir / col[0]);
    ASSERT_EQ(std::to_string(img.size()), col[1]);
    const PEParsed pe = parse_pe(img.data(), img.size());
    check_record(pe, img);
    // Wrapping the lists in commas lets find match whole items only, so ",pe32," never hits
    // "pe32+".
    const std::string kind = "," + col[5] + ",";
    const std::string traits = col.size() > 8 ? "," + col[8] + "," : ",";
    auto trait_value = [&](const std::string& key) -> long long {
      const size_t at = traits.find("," + key + "=");
      // Skips the comma, the key and the '=' and parses the number, which stoll ends at the next
      // comma. For example, ",sections=4,rich," gives 4, and an absent key gives -1.
      return at == std::string::npos ? -1 : std::stoll(traits.substr(at + key.size() + 2));
    };
    const bool pe32 = kind.find(",pe32,") != std::string::npos;
    const bool pe32plus = kind.find(",pe32+,") != std::string::npos;
    EXPECT_EQ(pe.valid, pe32 || pe32plus);
    if (pe.valid) {
      EXPECT_EQ(pe.is_pe32plus, pe32plus);
      const long long sections = trait_value("sections");
      if (sections >= 0) {
        EXPECT_EQ(static_cast<long long>(pe.sections.size()), sections);
      }
      // The manifest counts the overlay without a certificate table at the
      // end; the record's overlay holds it.
      const bool signed_file = kind.find(",signed,") != std::string::npos;
      const bool sig = has_authenticode_signature(img.data(), img.size(), pe);
      const long long overlay = std::max(0LL, trait_value("overlay"));
      // Directory 4 is the certificate table, whose VirtualAddress is a file offset rather than an
      // RVA.
      const long long cert = sig ? pe.data_directories[4].Size : 0;
      // For example, a manifest overlay of 0x100 plus a 0x2000-byte table expects an overlay_size
      // of 0x2100.
      EXPECT_EQ(static_cast<long long>(pe.overlay_size), overlay + cert);
      // A signed file cut before its certificate table is not signed here.
      const PEDataDirectory& sec = pe.data_directories[4];
      // Widened so that an offset near 2^32 plus its size cannot wrap below the image size.
      const bool table_inside = uint64_t(sec.VirtualAddress) + sec.Size <= img.size();
      EXPECT_EQ(sig, signed_file && table_inside);
      // A bare "rich" trait marks exactly the files that must yield Rich entries.
      EXPECT_EQ(!pe.rich_entries.empty(), traits.find(",rich,") != std::string::npos);
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
