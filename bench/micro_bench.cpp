// Micro-benchmarks of the hot paths on a real multi-megabyte PE file and on
// random bytes of the same size.
#include <benchmark/benchmark.h>

#include <LightGBM/c_api.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/intake.h"
#include "app/model.h"
#include "app/sha256.h"
#include "features/feature_steps.h"
#include "features/features.h"
#include "pe/pe_parser.h"

namespace {

// The real file: QV_BENCH_FILE, or the largest file of the shared corpus.
const std::vector<uint8_t>& real_image() {
  // The image is read once, on first use, and shared by every benchmark. read_file yields no bytes
  // for a file that cannot be opened, is empty or changed while read, so any of these stops the
  // whole run: no benchmark can be measured without it.
  static std::vector<uint8_t> img = [] {
    const char* p = std::getenv("QV_BENCH_FILE");
    std::string path = p ? p : QV_SHARED_DIR "/corpus/esbuild-windows-32__esbuild.exe";
    std::vector<uint8_t> v = read_file(path).bytes;
    if (v.empty()) {
      std::fprintf(stderr, "bench: cannot read %s (set QV_BENCH_FILE)\n", path.c_str());
      std::exit(1);
    }
    return v;
  }();
  return img;
}

const std::vector<uint8_t>& random_image() {
  static std::vector<uint8_t> img = [] {
    // The random image has the same size as the real file, so the throughput figures of the two
    // arguments compare directly. The fixed seed 12345 gives the same bytes on every run.
    std::vector<uint8_t> v(real_image().size());
    std::mt19937_64 rng(12345);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return img;
}

// Argument 0 selects the real PE and any other value the random bytes. The registrations below
// pass only 0 and 1.
const std::vector<uint8_t>& image(int which) { return which == 0 ? real_image() : random_image(); }

void set_bytes(benchmark::State& st, size_t n) {
  // Bytes processed is the iteration count times the whole image size, even for steps that read
  // only parsed headers. For example, 200 iterations over a 10 MB image report 2 GB.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
  st.SetLabel(st.range(0) == 0 ? "real PE" : "random");
}

void BM_sha256(benchmark::State& st) {
  const auto& img = image(static_cast<int>(st.range(0)));
  // DoNotOptimize keeps the digest alive, so the hash is not dropped as an unused result.
  for (auto _ : st) benchmark::DoNotOptimize(sha256_compute(img.data(), img.size()));
  set_bytes(st, img.size());
}

void BM_parse_pe(benchmark::State& st) {
  const auto& img = image(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(parse_pe(img.data(), img.size()));
  set_bytes(st, img.size());
}

void BM_extract_all(benchmark::State& st) {
  const auto& img = image(static_cast<int>(st.range(0)));
  // The output buffer is allocated once outside the timed loop, so only extraction is measured.
  std::vector<float> v(FEATURE_COUNT);
  for (auto _ : st) {
    extract_all_features(img.data(), img.size(), v.data());
    // v is never read after the loop; ClobberMemory makes its writes count as observable so the
    // extraction is kept.
    benchmark::ClobberMemory();
  }
  set_bytes(st, img.size());
}

// One benchmark per group step, on the record parsed once outside the loop.
template <typename F>
void group_bench(benchmark::State& st, F step) {
  const auto& img = image(static_cast<int>(st.range(0)));
  // The image is parsed once, before timing, so each group benchmark measures only its own step
  // and not parse_pe.
  PEParsed pe = parse_pe(img.data(), img.size());
  std::vector<float> v(FEATURE_COUNT);
  // Each step writes only its own group's slice of this span, taken through group_span with the
  // group's tag.
  const FeatureSpan vec(v);
  for (auto _ : st) {
    step(img, pe, vec);
    benchmark::ClobberMemory();
  }
  set_bytes(st, img.size());
}

void BM_general(benchmark::State& st) {
  group_bench(st, [](auto& i, auto& pe, FeatureSpan v) {
    extract_general(i.data(), i.size(), pe.valid, group_span<GENERAL_GROUP>(v));
  });
}
void BM_histogram(benchmark::State& st) {
  group_bench(st, [](auto& i, auto&, FeatureSpan v) {
    extract_histogram(i.data(), i.size(), group_span<HISTOGRAM_GROUP>(v));
  });
}
void BM_byteentropy(benchmark::State& st) {
  group_bench(st, [](auto& i, auto&, FeatureSpan v) {
    extract_byteentropy(i.data(), i.size(), group_span<BYTEENTROPY_GROUP>(v));
  });
}
void BM_strings(benchmark::State& st) {
  group_bench(st, [](auto& i, auto&, FeatureSpan v) {
    extract_strings(i.data(), i.size(), group_span<STRINGS_GROUP>(v));
  });
}
void BM_header(benchmark::State& st) {
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) {
    // Header-based steps run only on a record that parsed as valid. When it did not, the loop body
    // does nothing and the figure shows only loop overhead.
    if (pe.valid) extract_header(pe, group_span<HEADER_GROUP>(v));
  });
}
void BM_section(benchmark::State& st) {
  group_bench(st, [](auto& i, auto& pe, FeatureSpan v) {
    extract_section(i.data(), i.size(), pe, group_span<SECTION_GROUP>(v));
  });
}
void BM_imports(benchmark::State& st) {
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) {
    if (pe.valid) extract_imports(pe, group_span<IMPORTS_GROUP>(v));
  });
}
void BM_exports(benchmark::State& st) {
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) {
    if (pe.valid) extract_exports(pe, group_span<EXPORTS_GROUP>(v));
  });
}
void BM_datadirectories(benchmark::State& st) {
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) {
    if (pe.valid) extract_datadirectories(pe, group_span<DATADIR_GROUP>(v));
  });
}
void BM_richheader(benchmark::State& st) {
  // Unlike the other header-based steps, extract_richheader is called whether or not pe.valid is
  // set.
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) { extract_richheader(pe, group_span<RICH_GROUP>(v)); });
}
void BM_authenticode(benchmark::State& st) {
  group_bench(st, [](auto& i, auto& pe, FeatureSpan v) {
    if (pe.valid) extract_authenticode(i.data(), i.size(), pe, group_span<AUTHENTICODE_GROUP>(v));
  });
}
void BM_warnings(benchmark::State& st) {
  group_bench(st, [](auto&, auto& pe, FeatureSpan v) {
    if (pe.valid) extract_warnings(pe, group_span<WARNINGS_GROUP>(v));
  });
}

void BM_predict(benchmark::State& st) {
  // The static scanner loads the embedded model once for all repetitions. After a failed load,
  // booster stays empty, so the next call tries the load again.
  static Scanner scanner;
  if (!scanner.booster && !scanner.load_embedded_model()) {
    st.SkipWithError("embedded model did not load");
    return;
  }
  std::vector<float> v(FEATURE_COUNT);
  // Features always come from the real image. This benchmark has no argument, so st.range is never
  // read.
  extract_all_features(real_image().data(), real_image().size(), v.data());
  for (auto _ : st) {
    int64_t out_len = 0;
    double score = 0.0;
    // One row-major row of FEATURE_COUNT floats is passed, with start iteration 0 and -1 for all
    // iterations. adopt_booster admits only one-output models, so a single double receives the
    // score.
    LGBM_BoosterPredictForMatSingleRow(scanner.booster.get(), v.data(), C_API_DTYPE_FLOAT32,
                                       static_cast<int32_t>(FEATURE_COUNT), 1, C_API_PREDICT_NORMAL,
                                       0, -1, "", &out_len, &score);
    benchmark::DoNotOptimize(score);
  }
}

}  // namespace

// Whole-file passes report milliseconds and header-only steps microseconds, so the units differ
// between rows of the output.
BENCHMARK(BM_sha256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_pe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_extract_all)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_general)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_histogram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_byteentropy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_header)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_section)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_imports)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_exports)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_datadirectories)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_richheader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_authenticode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_warnings)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_predict)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
