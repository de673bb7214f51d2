// numpy's summation of float64 arrays, reproduced operation for operation.
#ifndef VIRO_KERNEL_PAIRWISE_SUM_H_
#define VIRO_KERNEL_PAIRWISE_SUM_H_

#include <cstdint>

namespace viro::kernel {

// numpy's pairwise summation kernel for contiguous doubles (DOUBLE_pairwise_sum):
//   n < 8:         -0.0 + a[0] + a[1] + ... in index order;
//   8 <= n <= 128: eight running sums r[k] = a[k] + a[k+8] + a[k+16] + ... over the
//                  largest multiple of 8 elements, combined as
//                  ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)), then the remaining n % 8
//                  elements added one by one;
//   n > 128:       pairwise_sum(a, m) + pairwise_sum(a + m, n - m) with
//                  m = n/2 rounded down to a multiple of 8.
// n <= 0 gives -0.0.
double pairwise_sum(const double* a, std::int64_t n);

// What np.sum returns for a contiguous one-dimensional float64 array of n elements:
// the add reduction starts from its identity 0.0 and adds the pairwise sum of the whole
// array in one piece (no splitting into iterator buffers), i.e. 0.0 + pairwise_sum(a, n).
// The result therefore differs from pairwise_sum only in that a zero is +0.0.
double numpy_sum(const double* a, std::int64_t n);

}  // namespace viro::kernel

#endif  // VIRO_KERNEL_PAIRWISE_SUM_H_
