// The public entry points: the choice between the portable, the AVX2, the AVX-512 and the
// small-network AVX-512 training loop.
#include "kernel/training_kernel.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernel/code_path.h"
#include "kernel/cpu_dispatch.h"
#include "kernel/matrix_passes.h"

namespace viro::kernel {
namespace {

// The path VIRO_KERNEL_PATH names, or kAutomatic.
CodePath path_from_environment() {
  const char* value = std::getenv("VIRO_KERNEL_PATH");
  if (value == nullptr) return CodePath::kAutomatic;
  // Compares against the strings of path_name(), so changing one there also changes the value
  // accepted here. The match is exact and case-sensitive.
  for (CodePath path :
       {CodePath::kPortable, CodePath::kAvx2, CodePath::kAvx512, CodePath::kAvx512Small}) {
    if (std::strcmp(value, path_name(path)) == 0) return path;
  }
  // An unrecognised value is ignored without an error. "automatic" is not among the candidates
  // either, but ends up here with the same meaning.
  return CodePath::kAutomatic;
}

// The network's weights (as a double: no overflow for any shape).
double weight_count(const NetworkShape& s) {
  // Each factor is converted before multiplying, since an int64 product of two huge widths could
  // overflow.
  const auto product = [](std::int64_t a, std::int64_t b) {
    return static_cast<double>(a) * static_cast<double>(b);
  };
  // For widths 20, 10, 3 and 10 this is 200 + 30 + 30 + 200 = 460.
  return product(s.variables, s.mapping) + product(s.mapping, s.bottleneck) +
         product(s.bottleneck, s.demapping) + product(s.demapping, s.variables);
}

// Read when the library is loaded, before any thread could be changing the environment.
const CodePath forced_path = path_from_environment();

}  // namespace

bool avx2_available() {
  // Evaluated on the first call and kept for the life of the process; the initialisation of a
  // local static is thread-safe.
  static const bool available = detail::avx2_built() && cpu::has_avx2();
  return available;
}

bool avx512_available() {
  static const bool available = detail::avx2_built() && cpu::has_avx512();
  return available;
}

// Turns a request into a path this machine can run, stepping down when it can't. The result is
// never kAutomatic.
CodePath resolve(CodePath requested, const NetworkShape& shape) {
  // The environment's choice replaces only an automatic request; a path named by the caller wins
  // over it.
  if (requested == CodePath::kAutomatic) requested = forced_path;
  if (requested == CodePath::kAutomatic) {
    if (detail::fits_avx512_small(shape)) {
      requested = CodePath::kAvx512Small;
    } else {
      requested = weight_count(shape) >= static_cast<double>(kAvx512MinWeights)
                      ? CodePath::kAvx512
                      : CodePath::kAvx2;
    }
  }
  if (requested == CodePath::kAvx512Small) {
    // The small loop holds at most 8 units per layer, so a forced or explicit request for a wider
    // network, say 20 variables, moves to the general AVX-512 loop.
    if (!detail::fits_avx512_small(shape)) requested = CodePath::kAvx512;
    if (avx512_available()) return requested;
  }
  if (requested == CodePath::kAvx512 && avx512_available()) return CodePath::kAvx512;
  // Also catches both AVX-512 requests when that instruction set is unavailable. An explicit
  // kPortable skips every test and is never upgraded.
  if (requested != CodePath::kPortable && avx2_available()) return CodePath::kAvx2;
  return CodePath::kPortable;
}

const char* path_name(CodePath path) {
  switch (path) {
    case CodePath::kPortable: return "portable";
    case CodePath::kAvx2: return "avx2";
    case CodePath::kAvx512: return "avx512";
    case CodePath::kAvx512Small: return "avx512-small";
    default: return "automatic";
  }
}

TrainingReport train_on(CodePath path, const NetworkShape& shape, std::int64_t num_epochs,
                        const double* samples, const WeightSet& weights, double* spe,
                        double* outputs, TrainingMonitor* monitor) {
  // Dispatches on the resolved path, not the requested one, so the default case is reached only
  // for kPortable.
  switch (resolve(path, shape)) {
    case CodePath::kAvx512Small:
      return detail::train_avx512_small(shape, num_epochs, samples, weights, spe, outputs,
                                        monitor);
    case CodePath::kAvx512:
      return detail::train_avx512(shape, num_epochs, samples, weights, spe, outputs, monitor);
    case CodePath::kAvx2:
      return detail::train_avx2(shape, num_epochs, samples, weights, spe, outputs, monitor);
    default:
      return detail::train_portable(shape, num_epochs, samples, weights, spe, outputs, monitor);
  }
}

TrainingReport train(const NetworkShape& shape, std::int64_t num_epochs,
                     const double* samples, const WeightSet& weights, double* spe,
                     double* outputs, TrainingMonitor* monitor) {
  return train_on(CodePath::kAutomatic, shape, num_epochs, samples, weights, spe, outputs,
                  monitor);
}

}  // namespace viro::kernel
