// Batch feature extractor for the model pipeline: computes the feature vector
// of every PE file in a list and writes them as one float32 matrix.
//
//   batch_extract [-j THREADS] LIST.tsv MATRIX.f32 INDEX.tsv
//
// LIST.tsv: one file a line, tab-separated: path, sha256, label, source
// (a first line starting with "path\t" is a header). Only files that the
// scanner itself would score are kept: 64 bytes to 100 MiB, starting with
// "MZ". MATRIX.f32 gets one row of FEATURE_COUNT little-endian floats per kept
// file, in list order; INDEX.tsv gets the kept files' columns, same order,
// under a header line. Rejected and unreadable files are counted on stderr.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/intake_gates.h"
#include "features/features.h"

static_assert(std::endian::native == std::endian::little,
              "the matrix is written as raw little-endian floats");

namespace {

struct Entry {
  std::string path, sha256, label, source;
};

enum class Outcome { kept, too_small, too_large, not_pe, unreadable };

bool split_line(const std::string& line, Entry& e) {
  std::vector<std::string> cols;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (cols.size() != 4 || cols[0].empty()) return false;
  e = {cols[0], cols[1], cols[2], cols[3]};
  return true;
}

// Reads the whole file when it passes the size gate; the gate is applied to
// the stat size first so that a huge file is never read.
Outcome load(const std::string& path, std::vector<uint8_t>& buf) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Outcome::unreadable;
  Outcome result = Outcome::kept;
  if (std::fseek(f, 0, SEEK_END) != 0) {
    result = Outcome::unreadable;
  } else {
    long end = std::ftell(f);
    if (end < 0) {
      result = Outcome::unreadable;
    } else if (static_cast<uint64_t>(end) > MAX_FILE_SIZE) {
      result = Outcome::too_large;
    } else if (static_cast<uint64_t>(end) < MIN_PE_SIZE) {
      result = Outcome::too_small;
    } else {
      buf.resize(static_cast<size_t>(end));
      std::rewind(f);
      if (std::fread(buf.data(), 1, buf.size(), f) != buf.size()) result = Outcome::unreadable;
    }
  }
  std::fclose(f);
  if (result == Outcome::kept && !passes_pe_gate(buf)) result = Outcome::not_pe;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
    threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (threads == 0) threads = 1;
    arg = 3;
  }
  if (argc - arg != 3) {
    std::fprintf(stderr, "usage: batch_extract [-j THREADS] LIST.tsv MATRIX.f32 INDEX.tsv\n");
    return 2;
  }
  const char* list_path = argv[arg];
  const char* matrix_path = argv[arg + 1];
  const char* index_path = argv[arg + 2];

  std::ifstream list(list_path);
  if (!list) {
    std::fprintf(stderr, "batch_extract: cannot read %s\n", list_path);
    return 2;
  }
  std::vector<Entry> entries;
  std::string line;
  size_t line_no = 0;
  while (std::getline(list, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line_no == 1 && line.rfind("path\t", 0) == 0)) continue;
    Entry e;
    if (!split_line(line, e)) {
      std::fprintf(stderr, "batch_extract: %s:%zu: expected path, sha256, label, source\n",
                   list_path, line_no);
      return 2;
    }
    entries.push_back(std::move(e));
  }

  // Rows are filled in place by the workers and written in list order, so the
  // output does not depend on the thread count.
  std::vector<float> rows(entries.size() * FEATURE_COUNT, 0.0f);
  std::vector<Outcome> outcomes(entries.size(), Outcome::unreadable);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  auto worker = [&]() {
    std::vector<uint8_t> buf;
    for (size_t i = next++; i < entries.size(); i = next++) {
      outcomes[i] = load(entries[i].path, buf);
      if (outcomes[i] == Outcome::kept)
        extract_all_features(buf.data(), buf.size(), &rows[i * FEATURE_COUNT]);
      size_t n = ++done;
      if (n % 500 == 0) std::fprintf(stderr, "batch_extract: %zu/%zu\n", n, entries.size());
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();

  FILE* matrix = std::fopen(matrix_path, "wb");
  FILE* index = std::fopen(index_path, "w");
  if (!matrix || !index) {
    std::fprintf(stderr, "batch_extract: cannot write %s / %s\n", matrix_path, index_path);
    if (matrix) std::fclose(matrix);
    if (index) std::fclose(index);
    return 2;
  }
  std::fprintf(index, "path\tsha256\tlabel\tsource\n");
  size_t counts[5] = {0, 0, 0, 0, 0};
  bool write_ok = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    ++counts[static_cast<int>(outcomes[i])];
    if (outcomes[i] != Outcome::kept) continue;
    if (std::fwrite(&rows[i * FEATURE_COUNT], sizeof(float), FEATURE_COUNT, matrix) != FEATURE_COUNT)
      write_ok = false;
    const Entry& e = entries[i];
    std::fprintf(index, "%s\t%s\t%s\t%s\n", e.path.c_str(), e.sha256.c_str(), e.label.c_str(),
                 e.source.c_str());
  }
  write_ok = (std::fclose(matrix) == 0) && write_ok;
  write_ok = (std::fclose(index) == 0) && write_ok;
  std::fprintf(stderr,
               "batch_extract: %zu kept, %zu under 64 bytes, %zu over 100 MiB, %zu not MZ, "
               "%zu unreadable\n",
               counts[0], counts[1], counts[2], counts[3], counts[4]);
  if (!write_ok) {
    std::fprintf(stderr, "batch_extract: write failed\n");
    return 1;
  }
  return 0;
}
