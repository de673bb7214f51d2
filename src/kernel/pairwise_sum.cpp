#include "kernel/pairwise_sum.h"

namespace viro::kernel {
namespace {

constexpr std::int64_t kBlock = 128;

}  // namespace

double pairwise_sum(const double* a, std::int64_t n) {
  if (n < 8) {
    // Starting from -0.0 keeps a sum of only negative zeros negative.
    double res = -0.0;
    for (std::int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= kBlock) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    std::int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int k = 0; k < 8; ++k) r[k] += a[i + k];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::int64_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

double numpy_sum(const double* a, std::int64_t n) { return 0.0 + pairwise_sum(a, n); }

}  // namespace viro::kernel
