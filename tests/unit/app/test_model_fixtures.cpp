// Models that LightGBM 4.6.0 wrote with save_model (tests/fixtures/models,
// made by make_models.py there) load through the scanner's model step and
// score each row exactly as LightGBM's own Python package scored it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/model.h"
#include "app/options.h"
#include "app/scan_result.h"
#include "app/verdict.h"
#include "features/features.h"

namespace {

const std::string DIR = QV_FIXTURE_DIR "/models/";

std::string inflate_file(const std::string& path) {
  std::string text;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[65536];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

struct Fixtures {
  std::vector<std::vector<float>> rows;
  std::vector<std::pair<std::string, std::vector<double>>> scores;  // file, score per row
};

// scores.txt: "row COLUMN:VALUE ..." lines, then "FILE SCORE ..." lines.
Fixtures read_fixtures() {
  Fixtures fx;
  std::ifstream in(DIR + "scores.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string head, word;
    words >> head;
    if (head == "row") {
      std::vector<float> row(FEATURE_COUNT, 0.0f);
      while (words >> word) {
        const size_t colon = word.find(':');
        row.at(std::stoul(word.substr(0, colon))) =
            static_cast<float>(std::strtod(word.c_str() + colon + 1, nullptr));
      }
      fx.rows.push_back(row);
    } else {
      std::vector<double> scores;
      while (words >> word) scores.push_back(std::strtod(word.c_str(), nullptr));
      fx.scores.emplace_back(head, scores);
    }
  }
  return fx;
}

TEST(ModelFixtures, LightGbmWrittenModelsScoreAsLightGbm) {
  const Fixtures fx = read_fixtures();
  ASSERT_EQ(fx.rows.size(), 8u);
  ASSERT_GE(fx.scores.size(), 26u);
  const std::string path = ::testing::TempDir() + "qv_fixture_model_" + std::to_string(getpid());
  for (const auto& [file, want] : fx.scores) {
    SCOPED_TRACE(file);
    {
      std::ofstream(path, std::ios::binary) << inflate_file(DIR + file);
    }
    Options opts;
    opts.model_path = path;
    opts.threshold = INFINITY;  // never flagged: no image is looked at
    Scanner scanner;
    ASSERT_TRUE(load_model_step(scanner, opts));
    ASSERT_EQ(want.size(), fx.rows.size());
    for (size_t i = 0; i < fx.rows.size(); ++i) {
      ScanResult r;
      apply_local_verdict(scanner, fx.rows[i].data(), nullptr, 0, opts, false, r);
      // Bit for bit; a negative score is still the score, flagged as an error.
      EXPECT_EQ(r.score, want[i]) << "row " << i;
      EXPECT_EQ(r.is_error, want[i] < 0.0) << "row " << i;
    }
  }
  std::remove(path.c_str());
}

}  // namespace
