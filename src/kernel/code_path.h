// Choice of the implementation behind train(): where the processor has AVX-512F, the
// small-network loop for networks whose layers are all at most 8 units wide (every
// layer's vector in one register), the AVX-512 matrix passes for networks of at least
// kAvx512MinWeights weights (below that, the 8-wide padding and transposes cost more than
// the wider vectors save); else the AVX2 ones where it has AVX2, else the portable C++
// passes. All give bit-identical results (the kernel's arithmetic, its exponential
// included, is the same sequence of IEEE roundings on every path); train_on() lets a
// caller (the unit tests, the benchmark) pick one.
//
// The environment variable VIRO_KERNEL_PATH (portable, avx2, avx512 or avx512-small),
// read once when the program or module is loaded, forces the path train() takes, as far
// as the processor and the shape allow (else the next one down). Any other value, or
// none, leaves the choice to the processor and the shape.
#ifndef VIRO_KERNEL_CODE_PATH_H_
#define VIRO_KERNEL_CODE_PATH_H_

#include <cstdint>

#include "kernel/training_kernel.h"

namespace viro::kernel {

enum class CodePath {
  kAutomatic,  // VIRO_KERNEL_PATH's, or the fastest for the shape (what train() uses)
  kPortable,   // plain C++ only
  kAvx2,       // AVX2; falls back to portable where avx2_available() is false
  kAvx512,     // AVX-512F; falls back to AVX2, then portable
  kAvx512Small,  // AVX-512F, networks whose layers are at most 8 wide; falls back to
                 // kAvx512 for other shapes
};

// The AVX2 passes are built for this target and this processor and OS support them.
bool avx2_available();

// The same for the AVX-512 passes.
bool avx512_available();

constexpr std::int64_t kAvx512MinWeights = 512;

// The path that `requested` resolves to on this machine for this shape (kPortable, kAvx2,
// kAvx512 or kAvx512Small).
CodePath resolve(CodePath requested, const NetworkShape& shape);

// The name of a path: "portable", "avx2", "avx512" or "avx512-small" ("automatic" for
// kAutomatic).
const char* path_name(CodePath path);

// train() on the chosen path.
TrainingReport train_on(CodePath path, const NetworkShape& shape, std::int64_t num_epochs,
                        const double* samples, const WeightSet& weights, double* spe,
                        double* outputs, TrainingMonitor* monitor = nullptr);

}  // namespace viro::kernel

#endif  // VIRO_KERNEL_CODE_PATH_H_
