// numpy's summation of float64 arrays, reproduced operation for operation.
#ifndef VIRO_KERNEL_PAIRWISE_SUM_H_
#define VIRO_KERNEL_PAIRWISE_SUM_H_

#include <cstdint>

namespace viro::kernel {

namespace detail {
// pairwise_sum for n >= 8.
double pairwise_sum_blocks(const double* a, std::int64_t n);
}  // namespace detail

// numpy's pairwise summation kernel for contiguous doubles (DOUBLE_pairwise_sum):
//   n < 8:         -0.0 + a[0] + a[1] + ... in index order;
//   8 <= n <= 128: eight running sums r[k] = a[k] + a[k+8] + a[k+16] + ... over the
//                  largest multiple of 8 elements, combined as
//                  ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)), then the remaining n % 8
//                  elements added one by one;
//   n > 128:       pairwise_sum(a, m) + pairwise_sum(a + m, n - m) with
//                  m = n/2 rounded down to a multiple of 8.
// n <= 0 gives -0.0. Short sums are inline; they are the common case in training.
inline double pairwise_sum(const double* a, std::int64_t n) {
  if (n < 8) {
    // Starting from -0.0 keeps a sum of only negative zeros negative.
    double res = -0.0;
    for (std::int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  return detail::pairwise_sum_blocks(a, n);
}

// What np.sum returns for a contiguous one-dimensional float64 array of n elements:
// the add reduction starts from its identity 0.0 and adds the pairwise sum of the whole
// array in one piece (no splitting into iterator buffers), i.e. 0.0 + pairwise_sum(a, n).
// The result therefore differs from pairwise_sum only in that a zero is +0.0.
inline double numpy_sum(const double* a, std::int64_t n) { return 0.0 + pairwise_sum(a, n); }

}  // namespace viro::kernel

#endif  // VIRO_KERNEL_PAIRWISE_SUM_H_
