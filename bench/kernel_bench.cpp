// Times the training kernel per epoch at four network sizes on every code path this
// machine has for the size (AVX-512 small-network, AVX-512, AVX2, portable), and prints microseconds per sample, GFLOP/s and
// the share of the multiply+add peak of the path's vector width, measured in the same
// run (independent chains of vector multiplies and adds, one core).
//
//   kernel_bench [repeats]      (default 9; the fastest repeat is reported, as the least
//                               disturbed by other load on the machine)
//   kernel_bench --peak         only the peaks, as one JSON line (bench/kernel_speed.py
//                               reads it)
//
// Samples and initial weights are uniform in [-1, 1), from a fixed seed.
//
// Flop count per sample, W = all weights, Wb = weights of W1, V2 and W2:
//   forward products          2 per weight (multiply, add)             2 W
//   backward products         2 per weight of W2, V2, W1               2 Wb
//   the four updates          5 per weight: a*g, ap*gp, 0.5*(), 2 adds 5 W
//   element-wise work         sigmoids 3 per unit (exp counted as one, add, divide),
//                             derivatives 3 per sigmoid unit (1-y, two multiplies),
//                             learning-rate factors 1 per unit of every layer's input,
//                             error 3 per output (subtract, square, sum) + 1 (0.5*)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/code_path.h"
#include "kernel/cpu_dispatch.h"
#include "kernel/training_monitor.h"
#include "kernel/training_kernel.h"

namespace {

using viro::kernel::CodePath;

struct Size {
  std::int64_t samples;
  std::int64_t variables;
  std::int64_t nodes[3];
  std::int64_t epochs;
};

// --- multiply+add peak ------------------------------------------------------------------

// Chains of each kind: as many as the registers hold (16 YMM, 32 ZMM registers), so that
// the latency of neither operation limits the rate.
constexpr int kAvx2Chains = 7;
constexpr int kAvx512Chains = 12;
constexpr std::int64_t kPeakIterations = 20000000;

// A factor and a step the compiler cannot fold away.
volatile double peak_factor = 1.0;
volatile double peak_step = 1e-12;
volatile double peak_sink = 0.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#if VIRO_KERNEL_HAVE_AVX2
// GFLOP/s of kAvx2Chains chains of 4-lane multiplies beside as many of 4-lane adds.
VIRO_TARGET_AVX2 double avx2_peak() {
  constexpr int kChains = kAvx2Chains;
  const __m256d f = _mm256_set1_pd(peak_factor);
  const __m256d d = _mm256_set1_pd(peak_step);
  __m256d m[kChains], a[kChains];
  for (int c = 0; c < kChains; ++c) {
    m[c] = _mm256_set1_pd(1.0 + c);
    a[c] = _mm256_set1_pd(c);
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kPeakIterations; ++i) {
    for (int c = 0; c < kChains; ++c) {
      m[c] = _mm256_mul_pd(m[c], f);
      a[c] = _mm256_add_pd(a[c], d);
    }
  }
  const double seconds = seconds_since(start);
  __m256d sum = _mm256_setzero_pd();
  for (int c = 0; c < kChains; ++c) sum = _mm256_add_pd(sum, _mm256_add_pd(m[c], a[c]));
  peak_sink = _mm256_cvtsd_f64(sum);
  return 2.0 * kChains * 4.0 * static_cast<double>(kPeakIterations) / seconds / 1e9;
}

// The same with 8-lane AVX-512 operations.
VIRO_TARGET_AVX512 double avx512_peak() {
  constexpr int kChains = kAvx512Chains;
  const __m512d f = _mm512_set1_pd(peak_factor);
  const __m512d d = _mm512_set1_pd(peak_step);
  __m512d m[kChains], a[kChains];
  for (int c = 0; c < kChains; ++c) {
    m[c] = _mm512_set1_pd(1.0 + c);
    a[c] = _mm512_set1_pd(c);
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kPeakIterations; ++i) {
    for (int c = 0; c < kChains; ++c) {
      m[c] = _mm512_mul_pd(m[c], f);
      a[c] = _mm512_add_pd(a[c], d);
    }
  }
  const double seconds = seconds_since(start);
  __m512d sum = _mm512_setzero_pd();
  for (int c = 0; c < kChains; ++c) sum = _mm512_add_pd(sum, _mm512_add_pd(m[c], a[c]));
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, sum);
  peak_sink = lanes[0];
  return 2.0 * kChains * 8.0 * static_cast<double>(kPeakIterations) / seconds / 1e9;
}
#endif

struct Peaks {
  double avx2 = 0.0;    // 0 where the path is not available
  double avx512 = 0.0;
};

// Best of five measurements of each available width.
Peaks measure_peaks() {
  Peaks peaks;
#if VIRO_KERNEL_HAVE_AVX2
  for (int r = 0; r < 5; ++r) {
    if (viro::kernel::avx2_available()) peaks.avx2 = std::max(peaks.avx2, avx2_peak());
    if (viro::kernel::avx512_available()) peaks.avx512 = std::max(peaks.avx512, avx512_peak());
  }
#endif
  return peaks;
}

double peak_of(const Peaks& peaks, CodePath path) {
  switch (path) {
    case CodePath::kAvx512:
    case CodePath::kAvx512Small: return peaks.avx512;
    case CodePath::kAvx2: return peaks.avx2;
    default: return 0.0;
  }
}

// --- training -------------------------------------------------------------------------

double flops_per_sample(const Size& s) {
  const double nn = static_cast<double>(s.variables);
  const double n0 = static_cast<double>(s.nodes[0]);
  const double n1 = static_cast<double>(s.nodes[1]);
  const double n2 = static_cast<double>(s.nodes[2]);
  const double backward_weights = n0 * n1 + n1 * n2 + n2 * nn;
  const double weights = nn * n0 + backward_weights;
  const double elementwise = 3.0 * (n0 + n2) + 3.0 * (n0 + n2) + (nn + n0 + n1 + n2) +
                             3.0 * nn + 1.0;
  return 2.0 * weights + 2.0 * backward_weights + 5.0 * weights + elementwise;
}

viro::kernel::NetworkShape shape_of(const Size& s) {
  viro::kernel::NetworkShape shape;
  shape.samples = s.samples;
  shape.variables = s.variables;
  shape.mapping = s.nodes[0];
  shape.bottleneck = s.nodes[1];
  shape.demapping = s.nodes[2];
  return shape;
}

struct Timing {
  double us_per_sample;
  std::int64_t epochs_run;
};

Timing time_training(const Size& s, CodePath path, int repeats,
                     viro::kernel::TrainingMonitor* monitor = nullptr) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> data_dist(-1.0, 1.0);
  std::uniform_real_distribution<double> weight_dist(-1.0, 1.0);
  auto fill = [&](std::vector<double>& v, std::int64_t n, std::uniform_real_distribution<double>& d) {
    v.resize(static_cast<std::size_t>(n));
    for (double& x : v) x = d(rng);
  };
  std::vector<double> samples, v1, w1, v2, w2;
  fill(samples, s.samples * s.variables, data_dist);
  fill(v1, s.variables * s.nodes[0], weight_dist);
  fill(w1, s.nodes[0] * s.nodes[1], weight_dist);
  fill(v2, s.nodes[1] * s.nodes[2], weight_dist);
  fill(w2, s.nodes[2] * s.variables, weight_dist);

  const viro::kernel::NetworkShape shape = shape_of(s);

  Timing best{1e300, 0};
  for (int r = 0; r < repeats; ++r) {
    std::vector<double> tv1 = v1, tw1 = w1, tv2 = v2, tw2 = w2;
    std::vector<double> spe(static_cast<std::size_t>(s.epochs + 1), 0.0);
    std::vector<double> outputs(samples.size(), 0.0);
    const viro::kernel::WeightSet weights{tv1.data(), tw1.data(), tv2.data(), tw2.data()};
    const auto start = std::chrono::steady_clock::now();
    const auto report = viro::kernel::train_on(path, shape, s.epochs, samples.data(), weights,
                                               spe.data(), outputs.data(), monitor);
    const auto stop = std::chrono::steady_clock::now();
    // An early stop after epoch `count` means count + 1 epochs ran.
    const std::int64_t ran = report.count < s.epochs ? report.count + 1 : report.count;
    const double seconds = std::chrono::duration<double>(stop - start).count();
    const double us = seconds * 1e6 / static_cast<double>(ran * s.samples);
    if (us < best.us_per_sample) best = {us, ran};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peak") == 0) {
    const Peaks peaks = measure_peaks();
    std::printf("{\"avx2\": %.3f, \"avx512\": %.3f}\n", peaks.avx2, peaks.avx512);
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const Size sizes[] = {
      {1000, 6, {5, 2, 5}, 400},
      {5000, 20, {15, 5, 15}, 30},
      {2000, 50, {40, 10, 40}, 30},
      {20000, 100, {80, 20, 80}, 3},
  };
  std::vector<CodePath> paths;
  if (viro::kernel::avx512_available()) {
    paths.push_back(CodePath::kAvx512Small);
    paths.push_back(CodePath::kAvx512);
  }
  if (viro::kernel::avx2_available()) paths.push_back(CodePath::kAvx2);
  paths.push_back(CodePath::kPortable);
  const Peaks peaks = measure_peaks();
  std::printf("multiply+add peak, one core: AVX2 %.1f GFLOP/s, AVX-512 %.1f GFLOP/s\n",
              peaks.avx2, peaks.avx512);
  std::printf("%-24s %-13s %8s %12s %9s %9s  %s\n", "size (mm x nn, Nodes)", "path", "epochs",
              "us/sample", "GFLOP/s", "of peak", "(* the path train() takes)");
  for (const Size& s : sizes) {
    for (CodePath path : paths) {
      // A path the shape does not fit is the next one down, timed on its own line.
      if (viro::kernel::resolve(path, shape_of(s)) != path) continue;
      const Timing t = time_training(s, path, repeats);
      const double gflops = flops_per_sample(s) / (t.us_per_sample * 1e3);
      char label[64];
      std::snprintf(label, sizeof label, "%lldx%lld [%lld,%lld,%lld]",
                    static_cast<long long>(s.samples), static_cast<long long>(s.variables),
                    static_cast<long long>(s.nodes[0]), static_cast<long long>(s.nodes[1]),
                    static_cast<long long>(s.nodes[2]));
      const double peak = peak_of(peaks, path);
      char share[16] = "-";
      if (peak > 0.0) std::snprintf(share, sizeof share, "%.0f %%", 100.0 * gflops / peak);
      const bool taken = viro::kernel::resolve(CodePath::kAutomatic, shape_of(s)) == path;
      std::printf("%-24s %-13s %8lld %12.4f %9.2f %9s  %s\n", label, viro::kernel::path_name(path),
                  static_cast<long long>(t.epochs_run), t.us_per_sample, gflops, share,
                  taken ? "*" : "");
    }
  }

  // The progress monitor's cost: the same training with and without one that publishes
  // every epoch and runs a check every 100 ms, in turns, best of each.
  std::printf("\nprogress monitor (publishing each epoch, a check every 100 ms):\n");
  for (const Size& s : sizes) {
    double without = 1e300, with = 1e300;
    for (int r = 0; r < repeats; ++r) {
      without = std::min(without, time_training(s, CodePath::kAutomatic, 1).us_per_sample);
      viro::kernel::TrainingMonitor monitor;
      monitor.prepare([](void*) { return true; }, nullptr, std::chrono::milliseconds(100));
      with = std::min(with,
                      time_training(s, CodePath::kAutomatic, 1, &monitor).us_per_sample);
    }
    std::printf("%lldx%lld: %.4f us/sample without, %.4f with, %+.2f %%\n",
                static_cast<long long>(s.samples), static_cast<long long>(s.variables),
                without, with, 100.0 * (with / without - 1.0));
  }
  return 0;
}
