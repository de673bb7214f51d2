// The training kernel against a direct, unfused rendering of the same training loop
// (fresh arrays for every intermediate, one plain loop per operation, the kernel's own
// scalar exponential), bit for bit, on every code path; plus the epoch and stopping
// rules, degenerate shapes and errors.
#include "kernel/training_kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernel/code_path.h"
#include "kernel/pairwise_sum.h"
#include "kernel/strict_exp.h"
#include "kernel/training_monitor.h"

namespace {

using viro::kernel::CodePath;
using viro::kernel::NetworkShape;
using viro::kernel::TrainingMonitor;
using viro::kernel::TrainingReport;
using viro::kernel::WeightSet;
using Vector = std::vector<double>;

constexpr double kUntouched = -12345.0;  // fill of output arrays the kernel must not write

struct Network {
  Vector v1, w1, v2, w2;
};

struct Result {
  std::int64_t count = 0;
  bool exp_overflowed = false;
  Vector spe;
  Vector outputs;
  Network weights;
};

NetworkShape make_shape(std::int64_t mm, std::int64_t nn, std::int64_t n0, std::int64_t n1,
                        std::int64_t n2) {
  NetworkShape s;
  s.samples = mm;
  s.variables = nn;
  s.mapping = n0;
  s.bottleneck = n1;
  s.demapping = n2;
  return s;
}

std::size_t size(std::int64_t n) { return static_cast<std::size_t>(n); }

// --- the unfused rendering ---------------------------------------------------------

// x (rows) . m (rows x cols), summed over rows in ascending order from -0.0.
Vector dot(const Vector& x, const Vector& m, std::int64_t rows, std::int64_t cols) {
  Vector out(size(cols));
  for (std::int64_t j = 0; j < cols; ++j) {
    double s = -0.0;
    for (std::int64_t i = 0; i < rows; ++i) s += x[size(i)] * m[size(i * cols + j)];
    out[size(j)] = s;
  }
  return out;
}

// x (cols) . m^T for m (rows x cols), summed over cols in ascending order from -0.0.
Vector dot_transposed(const Vector& x, const Vector& m, std::int64_t rows, std::int64_t cols) {
  Vector out(size(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    double s = -0.0;
    for (std::int64_t j = 0; j < cols; ++j) s += x[size(j)] * m[size(i * cols + j)];
    out[size(i)] = s;
  }
  return out;
}

Vector outer(const Vector& a, const Vector& b) {
  Vector out;
  for (double ai : a) {
    for (double bj : b) out.push_back(ai * bj);
  }
  return out;
}

Vector times(double factor, const Vector& x) {
  Vector out;
  for (double v : x) out.push_back(factor * v);
  return out;
}

Vector multiply(const Vector& x, const Vector& y) {
  Vector out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(x[i] * y[i]);
  return out;
}

Vector subtract(const Vector& x, const Vector& y) {
  Vector out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(x[i] - y[i]);
  return out;
}

Vector add(const Vector& x, const Vector& y) {
  Vector out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(x[i] + y[i]);
  return out;
}

Vector one_minus(const Vector& x) {
  Vector out;
  for (double v : x) out.push_back(1.0 - v);
  return out;
}

Vector sigmoid(const Vector& z, bool& overflowed) {
  Vector out;
  for (double v : z) {
    const double e = viro::kernel::detail::strict_exp(-v);
    if (std::isinf(e) && std::isfinite(-v)) overflowed = true;
    out.push_back(1.0 / (1.0 + e));
  }
  return out;
}

double numpy_sum(const Vector& x) {
  return viro::kernel::numpy_sum(x.data(), static_cast<std::int64_t>(x.size()));
}

Result reference_train(const NetworkShape& s, std::int64_t num_epochs, const Vector& samples,
                       Network net) {
  const double alpha = 0.001;
  const double alfa = 0.5;
  const std::int64_t mm = s.samples, nn = s.variables;
  const std::int64_t n0 = s.mapping, n1 = s.bottleneck, n2 = s.demapping;
  Result r;
  r.spe.assign(size(num_epochs > 0 ? num_epochs + 1 : 1), kUntouched);
  r.outputs.assign(size(mm * nn), 0.0);
  Vector errorp(size(mm), 0.0);
  Vector dv1(size(nn * n0), 0.0), dw1(size(n0 * n1), 0.0), dv2(size(n1 * n2), 0.0),
      dw2(size(n2 * nn), 0.0);
  std::int64_t count = 0;
  while (count < num_epochs) {
    for (std::int64_t c = 0; c < mm; ++c) {
      const Vector x(samples.begin() + c * nn, samples.begin() + (c + 1) * nn);
      const Vector& d = x;
      const Vector y1 = sigmoid(dot(x, net.v1, nn, n0), r.exp_overflowed);
      const Vector y2 = dot(y1, net.w1, n0, n1);
      const Vector y3 = sigmoid(dot(y2, net.v2, n1, n2), r.exp_overflowed);
      const Vector o = dot(y3, net.w2, n2, nn);
      for (std::int64_t k = 0; k < nn; ++k) r.outputs[size(c * nn + k)] = o[size(k)];
      const Vector yitao = subtract(d, o);
      errorp[size(c)] = 0.5 * numpy_sum(multiply(yitao, yitao));
      const Vector yitay3 =
          multiply(multiply(dot_transposed(yitao, net.w2, n2, nn), y3), one_minus(y3));
      const Vector yitay2 = dot_transposed(yitay3, net.v2, n1, n2);
      const Vector yitay1 =
          multiply(multiply(dot_transposed(yitay2, net.w1, n0, n1), y1), one_minus(y1));
      const Vector deltw2 = outer(times(alpha, y3), yitao);
      net.w2 = add(add(net.w2, deltw2), times(alfa, dw2));
      dw2 = deltw2;
      const Vector deltv2 = outer(times(alpha, y2), yitay3);
      net.v2 = add(add(net.v2, deltv2), times(alfa, dv2));
      dv2 = deltv2;
      const Vector deltw1 = outer(times(alpha, y1), yitay2);
      net.w1 = add(add(net.w1, deltw1), times(alfa, dw1));
      dw1 = deltw1;
      const Vector deltv1 = outer(times(alpha, x), yitay1);
      net.v1 = add(add(net.v1, deltv1), times(alfa, dv1));
      dv1 = deltv1;
    }
    r.spe[size(count)] = numpy_sum(errorp) / static_cast<double>(mm);
    if (count > 1 && std::fabs(r.spe[size(count)] - r.spe[size(count - 1)]) < 1e-07) break;
    ++count;
  }
  r.count = count;
  r.weights = net;
  return r;
}

// --- the kernel -----------------------------------------------------------------------

Result kernel_train(CodePath path, const NetworkShape& s, std::int64_t num_epochs,
                    const Vector& samples, Network net) {
  Result r;
  r.spe.assign(size(num_epochs > 0 ? num_epochs + 1 : 1), kUntouched);
  r.outputs.assign(size(s.samples * s.variables), kUntouched);
  const WeightSet weights{net.v1.data(), net.w1.data(), net.v2.data(), net.w2.data()};
  const TrainingReport report = viro::kernel::train_on(path, s, num_epochs, samples.data(),
                                                       weights, r.spe.data(), r.outputs.data());
  r.count = report.count;
  r.exp_overflowed = report.exp_overflowed;
  r.weights = net;
  return r;
}

Vector uniform(std::mt19937_64& rng, std::int64_t n, double lo, double hi) {
  std::uniform_real_distribution<double> dist(lo, hi);
  Vector v(size(n));
  for (double& x : v) x = dist(rng);
  return v;
}

Network random_network(std::mt19937_64& rng, const NetworkShape& s, double scale = 1.0) {
  Network net;
  net.v1 = times(scale, uniform(rng, s.variables * s.mapping, -1.0, 1.0));
  net.w1 = times(scale, uniform(rng, s.mapping * s.bottleneck, -1.0, 1.0));
  net.v2 = times(scale, uniform(rng, s.bottleneck * s.demapping, -1.0, 1.0));
  net.w2 = times(scale, uniform(rng, s.demapping * s.variables, -1.0, 1.0));
  return net;
}

std::vector<std::uint64_t> bits(const Vector& v) {
  std::vector<std::uint64_t> out(v.size());
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
  return out;
}

// The entries of epochs that ran: count of them after reaching the limit, count + 1
// after an early stop.
std::int64_t epochs_run(const Result& r, std::int64_t num_epochs) {
  return r.count < num_epochs ? r.count + 1 : r.count;
}

void expect_identical(const Result& expected, const Result& actual, std::int64_t num_epochs) {
  EXPECT_EQ(expected.count, actual.count);
  EXPECT_EQ(expected.exp_overflowed, actual.exp_overflowed);
  const std::int64_t ran = epochs_run(expected, num_epochs);
  for (std::int64_t k = 0; k < ran; ++k) {
    EXPECT_EQ(bits({expected.spe[size(k)]}), bits({actual.spe[size(k)]})) << "spe[" << k << "]";
  }
  EXPECT_EQ(bits(expected.outputs), bits(actual.outputs)) << "outputs";
  EXPECT_EQ(bits(expected.weights.v1), bits(actual.weights.v1)) << "v1";
  EXPECT_EQ(bits(expected.weights.w1), bits(actual.weights.w1)) << "w1";
  EXPECT_EQ(bits(expected.weights.v2), bits(actual.weights.v2)) << "v2";
  EXPECT_EQ(bits(expected.weights.w2), bits(actual.weights.w2)) << "w2";
}

// Every path this machine has; the small-network one is among them only for the shapes
// it takes (for others it would be the general AVX-512 one again).
std::vector<CodePath> available_paths(const NetworkShape& s) {
  std::vector<CodePath> paths{CodePath::kPortable};
  if (viro::kernel::avx2_available()) paths.push_back(CodePath::kAvx2);
  if (viro::kernel::avx512_available()) paths.push_back(CodePath::kAvx512);
  if (viro::kernel::resolve(CodePath::kAvx512Small, s) == CodePath::kAvx512Small) {
    paths.push_back(CodePath::kAvx512Small);
  }
  return paths;
}

const char* name(CodePath path) { return viro::kernel::path_name(path); }

// --- agreement with the unfused rendering ----------------------------------------------

struct ShapeCase {
  const char* label;
  std::int64_t mm, nn, n0, n1, n2;
  std::int64_t epochs;
};

const ShapeCase kShapes[] = {
    {"tiny", 7, 3, 2, 1, 2, 3},
    {"odd_widths", 13, 5, 3, 2, 3, 4},
    {"widths_of_the_1000x6_network", 20, 6, 5, 2, 5, 3},
    {"nine_wide", 9, 9, 7, 3, 6, 3},
    {"mixed_widths", 17, 13, 9, 5, 11, 3},
    {"widths_of_the_5000x20_network", 12, 20, 15, 5, 15, 2},
    {"widths_of_the_2000x50_network", 6, 50, 40, 10, 40, 2},
    {"hidden_layers_of_two_vectors", 9, 11, 16, 9, 13, 3},
    {"bottleneck_of_two_vectors", 8, 14, 6, 12, 16, 3},
    {"one_run_of_eight_errors", 7, 8, 9, 3, 7, 3},
    {"errors_past_one_run", 4, 131, 3, 2, 3, 2},
    {"single_units", 5, 1, 1, 1, 1, 4},
    {"no_mapping_units", 5, 4, 0, 2, 3, 3},
    {"no_bottleneck_units", 5, 4, 3, 0, 3, 3},
    {"no_demapping_units", 5, 4, 3, 2, 0, 3},
    {"no_variables", 5, 0, 3, 2, 3, 3},
    {"no_units_at_all", 3, 0, 0, 0, 0, 4},
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.label; }

class AgreesWithUnfusedLoop : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AgreesWithUnfusedLoop, BitForBitOnEveryPath) {
  const ShapeCase& c = GetParam();
  const NetworkShape s = make_shape(c.mm, c.nn, c.n0, c.n1, c.n2);
  std::mt19937_64 rng(0x5eed0000u + static_cast<std::uint64_t>(c.mm * 131 + c.nn));
  const Vector samples = uniform(rng, c.mm * c.nn, -1.0, 1.0);
  const Network net = random_network(rng, s);
  const Result expected = reference_train(s, c.epochs, samples, net);
  for (CodePath path : available_paths(s)) {
    SCOPED_TRACE(name(path));
    expect_identical(expected, kernel_train(path, s, c.epochs, samples, net), c.epochs);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgreesWithUnfusedLoop, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& param) {
                           return std::string(param.param.label);
                         });

TEST(CodePaths, EveryPathGivesThePortableBits) {
  // Longer runs than against the unfused loop, where that one would be slow; widths that
  // leave every number of real rows in the last panel of 4 and of 8 rows, and the
  // benchmark's largest network.
  const ShapeCase cases[] = {
      {"medium", 300, 23, 17, 6, 19, 6},
      {"wide", 40, 50, 40, 10, 40, 4},
      {"panel_tails", 60, 12, 12, 4, 20, 5},
      {"panel_tails_odd", 30, 14, 13, 6, 22, 4},
      {"widths_of_the_20000x100_network", 12, 100, 80, 20, 80, 2},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const NetworkShape s = make_shape(c.mm, c.nn, c.n0, c.n1, c.n2);
    std::mt19937_64 rng(77);
    const Vector samples = uniform(rng, c.mm * c.nn, -1.0, 1.0);
    const Network net = random_network(rng, s);
    const Result portable = kernel_train(CodePath::kPortable, s, c.epochs, samples, net);
    for (CodePath path : available_paths(s)) {
      SCOPED_TRACE(name(path));
      expect_identical(portable, kernel_train(path, s, c.epochs, samples, net), c.epochs);
    }
  }
}

TEST(CodePaths, ProductsOfNegativeZerosAreNegativeZero) {
  // A product sums from -0.0, i.e. from its first term: an output whose weights are all
  // -0.0 is -0.0 (from +0.0 it would be +0.0). One sample and one epoch, so that the
  // update, which turns those weights into +0.0, comes after the output is written.
  for (const NetworkShape& s : {make_shape(1, 3, 5, 2, 5), make_shape(1, 12, 9, 3, 20)}) {
    SCOPED_TRACE("demapping width " + std::to_string(s.demapping));
    std::mt19937_64 rng(11);
    Vector samples = uniform(rng, s.variables, -1.0, 1.0);
    samples[0] = -0.0;
    Network net = random_network(rng, s);
    for (std::int64_t i = 0; i < s.demapping; ++i) net.w2[size(i * s.variables)] = -0.0;
    const Result expected = reference_train(s, 1, samples, net);
    ASSERT_EQ(bits({-0.0}), bits({expected.outputs[0]}));
    for (CodePath path : available_paths(s)) {
      SCOPED_TRACE(name(path));
      expect_identical(expected, kernel_train(path, s, 1, samples, net), 1);
    }
  }
}

TEST(CodePaths, ResolveToWhatIsAvailable) {
  const bool avx2 = viro::kernel::avx2_available();
  const bool avx512 = viro::kernel::avx512_available();
  if (avx512) {
    EXPECT_TRUE(avx2) << "the AVX-512 path is only taken where AVX2 is there too";
  }
  const CodePath avx2_or_less = avx2 ? CodePath::kAvx2 : CodePath::kPortable;
  const CodePath best = avx512 ? CodePath::kAvx512 : avx2_or_less;
  const CodePath small_or_less = avx512 ? CodePath::kAvx512Small : avx2_or_less;
  // 6*5 + 5*2 + 2*5 + 5*6 = 80 weights, every layer at most 8 wide;
  // 20*16 + 16*8 + 8*8 + 8*20 = 672; 9*5 + 5*2 + 2*5 + 5*9 = 110, nine points.
  const NetworkShape small = make_shape(1000, 6, 5, 2, 5);
  const NetworkShape large = make_shape(1000, 20, 16, 8, 8);
  const NetworkShape nine_points = make_shape(1000, 9, 5, 2, 5);
  for (const NetworkShape& s : {small, large, nine_points}) {
    EXPECT_EQ(CodePath::kPortable, viro::kernel::resolve(CodePath::kPortable, s));
    EXPECT_EQ(avx2_or_less, viro::kernel::resolve(CodePath::kAvx2, s));
    EXPECT_EQ(best, viro::kernel::resolve(CodePath::kAvx512, s));
  }
  EXPECT_EQ(small_or_less, viro::kernel::resolve(CodePath::kAvx512Small, small));
  EXPECT_EQ(best, viro::kernel::resolve(CodePath::kAvx512Small, large));
  EXPECT_EQ(best, viro::kernel::resolve(CodePath::kAvx512Small, nine_points));
  if (std::getenv("VIRO_KERNEL_PATH") == nullptr) {
    // Networks of layers at most 8 wide take the small-network loop; other networks
    // below kAvx512MinWeights weights are faster on the AVX2 passes.
    EXPECT_EQ(small_or_less, viro::kernel::resolve(CodePath::kAutomatic, small));
    EXPECT_EQ(avx2_or_less, viro::kernel::resolve(CodePath::kAutomatic, nine_points));
    EXPECT_EQ(best, viro::kernel::resolve(CodePath::kAutomatic, large));
  }
}

TEST(CodePaths, SmallNetworkLoopGivesTheGeneralBits) {
  // Every layer width from 1 to 8 in some layer, all four at the limit of 8 and each one
  // just over it (those shapes fall back to the general AVX-512 loop); longer runs than
  // against the unfused loop, so that the momentum terms and the weights' padding are
  // exercised over many samples.
  const ShapeCase cases[] = {
      {"sample_request_widths", 200, 6, 5, 2, 5, 6},
      {"all_eight", 150, 8, 8, 8, 8, 5},
      {"one_unit_layers", 90, 1, 1, 1, 1, 6},
      {"mixed_widths", 120, 7, 3, 4, 6, 5},
      {"bottleneck_eight", 80, 2, 7, 8, 3, 5},
      {"points_over", 60, 9, 8, 8, 8, 3},
      {"mapping_over", 60, 8, 9, 8, 8, 3},
      {"bottleneck_over", 60, 8, 8, 9, 8, 3},
      {"demapping_over", 60, 8, 8, 8, 9, 3},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const NetworkShape s = make_shape(c.mm, c.nn, c.n0, c.n1, c.n2);
    const bool fits = c.nn <= 8 && c.n0 <= 8 && c.n1 <= 8 && c.n2 <= 8;
    if (viro::kernel::avx512_available()) {
      EXPECT_EQ(fits ? CodePath::kAvx512Small : CodePath::kAvx512,
                viro::kernel::resolve(CodePath::kAvx512Small, s));
    }
    std::mt19937_64 rng(0xa5a5u + static_cast<std::uint64_t>(c.nn * 1000 + c.n0 * 100 +
                                                             c.n1 * 10 + c.n2));
    const Vector samples = uniform(rng, c.mm * c.nn, -1.0, 1.0);
    const Network net = random_network(rng, s);
    const Result general = kernel_train(CodePath::kAvx512, s, c.epochs, samples, net);
    expect_identical(general, kernel_train(CodePath::kAvx512Small, s, c.epochs, samples, net),
                     c.epochs);
    expect_identical(general, kernel_train(CodePath::kPortable, s, c.epochs, samples, net),
                     c.epochs);
  }
}

// --- epochs, stopping and outputs --------------------------------------------------------

TEST(Epochs, CountSpeAndOutputsFollowTheEpochLimit) {
  const NetworkShape s = make_shape(9, 4, 3, 2, 3);
  std::mt19937_64 rng(3);
  const Vector samples = uniform(rng, 9 * 4, -1.0, 1.0);
  const Network net = random_network(rng, s);
  for (std::int64_t epochs : {-2, 0, 1, 2}) {
    SCOPED_TRACE("num_epochs " + std::to_string(epochs));
    const Result expected = reference_train(s, epochs, samples, net);
    for (CodePath path : available_paths(s)) {
      SCOPED_TRACE(name(path));
      const Result r = kernel_train(path, s, epochs, samples, net);
      const std::int64_t ran = epochs > 0 ? epochs : 0;  // no stop before a third epoch
      EXPECT_EQ(ran, r.count);
      for (std::int64_t k = 0; k < ran; ++k) EXPECT_NE(kUntouched, r.spe[size(k)]);
      EXPECT_EQ(kUntouched, r.spe[size(ran)]) << "entry after the last epoch";
      if (ran == 0) {
        EXPECT_EQ(Vector(r.outputs.size(), 0.0), r.outputs) << "outputs of no epoch";
        EXPECT_EQ(bits(net.v1), bits(r.weights.v1));
        EXPECT_EQ(bits(net.w2), bits(r.weights.w2));
      }
      expect_identical(expected, r, epochs);
    }
  }
}

TEST(Epochs, StopsAfterTheThirdEpochAtTheEarliest) {
  // All-zero samples and tiny weights: the mean error is ~1e-12 and barely moves, so the
  // tolerance test passes as soon as it is first made, after epoch 2.
  const NetworkShape s = make_shape(8, 5, 4, 2, 4);
  std::mt19937_64 rng(11);
  const Vector samples(8 * 5, 0.0);
  const Network net = random_network(rng, s, 1e-6);
  const std::int64_t epochs = 10;
  const Result expected = reference_train(s, epochs, samples, net);
  ASSERT_EQ(2, expected.count);
  for (CodePath path : available_paths(s)) {
    SCOPED_TRACE(name(path));
    const Result r = kernel_train(path, s, epochs, samples, net);
    EXPECT_EQ(2, r.count);
    for (std::int64_t k = 0; k < 3; ++k) EXPECT_NE(kUntouched, r.spe[size(k)]);
    for (std::int64_t k = 3; k <= epochs; ++k) EXPECT_EQ(kUntouched, r.spe[size(k)]);
    expect_identical(expected, r, epochs);
  }
}

TEST(Epochs, NoSamplesGiveNanErrorsAndRunEveryEpoch) {
  const NetworkShape s = make_shape(0, 4, 3, 2, 3);
  std::mt19937_64 rng(5);
  const Network net = random_network(rng, s);
  for (CodePath path : available_paths(s)) {
    SCOPED_TRACE(name(path));
    const Result r = kernel_train(path, s, 4, Vector(), net);
    EXPECT_EQ(4, r.count);
    for (std::int64_t k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(r.spe[size(k)])) << k;
    EXPECT_EQ(kUntouched, r.spe[4]);
    EXPECT_EQ(bits(net.v1), bits(r.weights.v1));
    EXPECT_EQ(bits(net.w1), bits(r.weights.w1));
    EXPECT_EQ(bits(net.v2), bits(r.weights.v2));
    EXPECT_EQ(bits(net.w2), bits(r.weights.w2));
    EXPECT_FALSE(r.exp_overflowed);
  }
}

TEST(Epochs, NanSamplesPropagateAndNeverStopTraining) {
  const NetworkShape s = make_shape(6, 4, 3, 2, 3);
  std::mt19937_64 rng(8);
  Vector samples = uniform(rng, 6 * 4, -1.0, 1.0);
  samples[9] = std::numeric_limits<double>::quiet_NaN();
  const Network net = random_network(rng, s);
  for (CodePath path : available_paths(s)) {
    SCOPED_TRACE(name(path));
    const Result r = kernel_train(path, s, 5, samples, net);
    EXPECT_EQ(5, r.count);
    for (std::int64_t k = 0; k < 5; ++k) EXPECT_TRUE(std::isnan(r.spe[size(k)])) << k;
    EXPECT_TRUE(std::isnan(r.weights.w2[0]));
    EXPECT_TRUE(std::isnan(r.outputs.back()));
  }
}

TEST(Samples, AreLeftUntouched) {
  const NetworkShape s = make_shape(10, 7, 5, 2, 5);
  std::mt19937_64 rng(9);
  const Vector samples = uniform(rng, 10 * 7, -1.0, 1.0);
  const Vector copy = samples;
  const Network net = random_network(rng, s);
  for (CodePath path : available_paths(s)) {
    SCOPED_TRACE(name(path));
    kernel_train(path, s, 3, samples, net);
    EXPECT_EQ(bits(copy), bits(samples));
  }
}

// --- exp overflow ---------------------------------------------------------------------

TEST(ExpOverflow, IsReportedOnlyForFiniteArguments) {
  struct Case {
    const char* label;
    double v1_column0;  // value of V1's first column, or 0 to keep the random weights
    double v2_column0;  // V2's first column, and its second the opposite, or 0 as above
    bool first_sample_zero;  // sample 0 all zeros (its z1 is 0), the others all ones
    bool overflows;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"ordinary weights", 0.0, 0.0, false, false},
      {"exp(800*nn) overflows", -800.0, 0.0, false, true},
      {"exp(+inf) is exact, not an overflow", -inf, 0.0, false, false},
      // Where the sigmoid is computed with the product before it: the mapping layer's
      // from the second sample on, the demapping layer's in every sample.
      {"mapping layer from the second sample on", -800.0, 0.0, true, true},
      {"demapping layer", 0.0, 1e4, false, true},
  };
  const NetworkShape s = make_shape(4, 3, 2, 2, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937_64 rng(21);
    Vector samples(4 * 3, 1.0);
    if (c.first_sample_zero) {
      for (std::int64_t k = 0; k < 3; ++k) samples[size(k)] = 0.0;
    }
    Network net = random_network(rng, s);
    if (c.v1_column0 != 0.0) {
      for (std::int64_t i = 0; i < 3; ++i) net.v1[size(i * 2)] = c.v1_column0;
    }
    if (c.v2_column0 != 0.0) {
      for (std::int64_t i = 0; i < 2; ++i) {
        net.v2[size(i * 2)] = c.v2_column0;
        net.v2[size(i * 2 + 1)] = -c.v2_column0;
      }
    }
    const Result expected = reference_train(s, 3, samples, net);
    ASSERT_EQ(c.overflows, expected.exp_overflowed);
    for (CodePath path : available_paths(s)) {
      SCOPED_TRACE(name(path));
      expect_identical(expected, kernel_train(path, s, 3, samples, net), 3);
    }
  }
}

// --- sizes that cannot be trained -------------------------------------------------------

TEST(Sizes, ImpossibleOnesThrowBadAlloc) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const NetworkShape shapes[] = {
      make_shape(-1, 3, 2, 2, 2),           make_shape(4, -3, 2, 2, 2),
      make_shape(4, 3, 2, -2, 2),           make_shape(kMax, 2, 1, 1, 1),
      make_shape(1, 1ll << 40, 1ll << 40, 1, 1), make_shape(1, 1, 1, 1, kMax),
  };
  // Nothing is read or written before the size check fails.
  double buffer[8] = {};
  const WeightSet weights{buffer, buffer, buffer, buffer};
  for (const NetworkShape& s : shapes) {
    for (CodePath path : available_paths(s)) {
      EXPECT_THROW(viro::kernel::train_on(path, s, 1, buffer, weights, buffer, buffer),
                   std::bad_alloc)
          << name(path) << " " << s.samples << " " << s.variables << " " << s.mapping << " "
          << s.bottleneck << " " << s.demapping;
    }
  }
}

}  // namespace

// --- the progress monitor -------------------------------------------------------------

struct CountingCheck {
  int calls = 0;
  int stop_at = -1;  // the call that asks to stop (-1: none)
  static bool run(void* context) {
    auto* self = static_cast<CountingCheck*>(context);
    ++self->calls;
    return self->calls != self->stop_at;
  }
};

Result monitored_train(CodePath path, const NetworkShape& s, std::int64_t num_epochs,
                       const Vector& samples, Network net, TrainingMonitor& monitor,
                       TrainingReport& report) {
  Result r;
  r.spe.assign(size(num_epochs + 1), kUntouched);
  r.outputs.assign(size(s.samples * s.variables), kUntouched);
  const WeightSet weights{net.v1.data(), net.w1.data(), net.v2.data(), net.w2.data()};
  report = viro::kernel::train_on(path, s, num_epochs, samples.data(), weights, r.spe.data(),
                                  r.outputs.data(), &monitor);
  r.count = report.count;
  r.exp_overflowed = report.exp_overflowed;
  r.weights = net;
  return r;
}

TEST(Monitor, PublishesTheLastEpochAndChangesNoResult) {
  const NetworkShape s = make_shape(60, 5, 4, 2, 4);
  std::mt19937_64 rng(5);
  const Vector samples = uniform(rng, s.samples * s.variables, -1.0, 1.0);
  const Network net = random_network(rng, s);
  for (CodePath path : available_paths(s)) {
    for (std::int64_t epochs : {1, 2, 40, 5000}) {
      TrainingMonitor monitor;
      CountingCheck check;
      monitor.prepare(&CountingCheck::run, &check, std::chrono::nanoseconds(0));
      TrainingReport report;
      const Result watched = monitored_train(path, s, epochs, samples, net, monitor, report);
      expect_identical(kernel_train(path, s, epochs, samples, net), watched, epochs);
      EXPECT_FALSE(report.stopped);
      const std::int64_t ran = epochs_run(watched, epochs);
      const auto seen = monitor.read();
      EXPECT_EQ(seen.epochs, ran);
      EXPECT_EQ(bits({seen.error}), bits({watched.spe[size(ran - 1)]}));
      if (ran > 1) {
        EXPECT_EQ(bits({seen.change}),
                  bits({watched.spe[size(ran - 1)] - watched.spe[size(ran - 2)]}));
      } else {
        EXPECT_TRUE(std::isnan(seen.change));
      }
      EXPECT_EQ(check.calls, ran);  // a zero interval: after every epoch
    }
  }
}

TEST(Monitor, StopsAfterTheEpochItIsAskedIn) {
  const NetworkShape s = make_shape(30, 4, 3, 1, 3);
  std::mt19937_64 rng(9);
  const Vector samples = uniform(rng, s.samples * s.variables, -1.0, 1.0);
  const Network net = random_network(rng, s);
  {  // by its check
    TrainingMonitor monitor;
    CountingCheck check;
    check.stop_at = 7;
    monitor.prepare(&CountingCheck::run, &check, std::chrono::nanoseconds(0));
    TrainingReport report;
    monitored_train(CodePath::kAutomatic, s, 100000, samples, net, monitor, report);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(monitor.read().epochs, 7);
  }
  {  // asked before it starts: one epoch runs
    TrainingMonitor monitor;
    monitor.request_stop();
    monitor.prepare(nullptr, nullptr, std::chrono::nanoseconds(0));
    TrainingReport report;
    monitored_train(CodePath::kAutomatic, s, 100000, samples, net, monitor, report);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(monitor.read().epochs, 1);
  }
  for (CodePath path : available_paths(s)) {  // leaving what as many epochs leave
    SCOPED_TRACE(name(path));
    TrainingMonitor monitor;
    CountingCheck check;
    check.stop_at = 4;
    monitor.prepare(&CountingCheck::run, &check, std::chrono::nanoseconds(0));
    TrainingReport report;
    const Result stopped = monitored_train(path, s, 100000, samples, net, monitor, report);
    EXPECT_TRUE(report.stopped);
    const Result four = kernel_train(path, s, 4, samples, net);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(bits({four.spe[k]}), bits({stopped.spe[k]})) << "spe[" << k << "]";
    }
    EXPECT_EQ(bits(four.outputs), bits(stopped.outputs)) << "outputs";
    EXPECT_EQ(bits(four.weights.v1), bits(stopped.weights.v1)) << "v1";
    EXPECT_EQ(bits(four.weights.w1), bits(stopped.weights.w1)) << "w1";
    EXPECT_EQ(bits(four.weights.v2), bits(stopped.weights.v2)) << "v2";
    EXPECT_EQ(bits(four.weights.w2), bits(stopped.weights.w2)) << "w2";
  }
  {  // no samples: every epoch's error is NaN, and the stop still comes
    const NetworkShape empty = make_shape(0, 4, 3, 1, 3);
    TrainingMonitor monitor;
    CountingCheck check;
    check.stop_at = 3;
    monitor.prepare(&CountingCheck::run, &check, std::chrono::nanoseconds(0));
    TrainingReport report;
    monitored_train(CodePath::kAutomatic, empty, 100000, Vector{}, net, monitor, report);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(monitor.read().epochs, 3);
  }
}

TEST(Monitor, ChecksAtMostOncePerInterval) {
  const NetworkShape s = make_shape(20, 4, 3, 1, 3);
  std::mt19937_64 rng(3);
  const Vector samples = uniform(rng, s.samples * s.variables, -1.0, 1.0);
  const Network net = random_network(rng, s);
  TrainingMonitor monitor;
  CountingCheck check;
  monitor.prepare(&CountingCheck::run, &check, std::chrono::hours(1));
  TrainingReport report;
  monitored_train(CodePath::kAutomatic, s, 3000, samples, net, monitor, report);
  EXPECT_EQ(check.calls, 0);
  EXPECT_GT(monitor.read().epochs, 2);
}
