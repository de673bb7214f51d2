// What depends on the compiler or the processor in the training kernel, all in one place.
//
// VIRO_KERNEL_HAVE_AVX2 is 1 when this compiler can build the AVX2 matrix passes for
// the target architecture (x86-64 with GCC, Clang or MSVC); the passes are still only
// run when cpu::has_avx2() says the processor and the operating system support them.
// Functions that use AVX2 intrinsics are marked VIRO_TARGET_AVX2 so that the rest of
// the build stays at the baseline instruction set (no -march=native, no /arch:AVX2).
#ifndef VIRO_KERNEL_CPU_DISPATCH_H_
#define VIRO_KERNEL_CPU_DISPATCH_H_

#if defined(__x86_64__) || defined(_M_X64)
#define VIRO_KERNEL_HAVE_AVX2 1
#else
#define VIRO_KERNEL_HAVE_AVX2 0
#endif

#if VIRO_KERNEL_HAVE_AVX2
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#endif

// GCC and Clang (clang-cl included) compile intrinsics only inside functions whose target
// enables the instruction set; MSVC accepts them anywhere. No "fma" here: the kernel's
// arithmetic is plain multiplies and adds.
//   VIRO_TARGET_AVX2       a function using AVX2 intrinsics;
//   VIRO_TARGET_AVX2_ROOT  the AVX2 entry point: additionally inlines everything it
//                          calls, so that the shared plain C++ code it runs (the training
//                          loop) is compiled for AVX2 as well.
#if VIRO_KERNEL_HAVE_AVX2 && (defined(__GNUC__) || defined(__clang__))
#define VIRO_TARGET_AVX2 __attribute__((target("avx2")))
#define VIRO_TARGET_AVX2_ROOT __attribute__((target("avx2"), flatten))
#else
#define VIRO_TARGET_AVX2
#define VIRO_TARGET_AVX2_ROOT
#endif

// A pointer argument that no other argument's data overlaps (all three compilers spell
// it __restrict); lets small element-wise loops skip run-time overlap checks.
#define VIRO_RESTRICT __restrict

namespace viro::kernel::cpu {

#if VIRO_KERNEL_HAVE_AVX2 && defined(_MSC_VER)
// XCR0, the register state the operating system saves (clang-cl wants the xsave target
// for the intrinsic, MSVC does not).
#if defined(__clang__)
__attribute__((target("xsave")))
#endif
inline unsigned long long enabled_register_state() {
  return _xgetbv(0);
}
#endif

// True when the processor has AVX2 and the operating system saves the YMM registers.
inline bool has_avx2() {
#if !VIRO_KERNEL_HAVE_AVX2
  return false;
#elif defined(_MSC_VER)
  int regs[4];
  __cpuid(regs, 0);
  if (regs[0] < 7) return false;
  __cpuid(regs, 1);
  const bool osxsave = (regs[2] & (1 << 27)) != 0;
  const bool avx = (regs[2] & (1 << 28)) != 0;
  if (!osxsave || !avx) return false;
  if ((enabled_register_state() & 0x6) != 0x6) return false;  // XMM and YMM state
  __cpuidex(regs, 7, 0);
  return (regs[1] & (1 << 5)) != 0;
#else
  // libgcc / compiler-rt check the OS support (XGETBV) before reporting AVX2.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#endif
}

}  // namespace viro::kernel::cpu

#endif  // VIRO_KERNEL_CPU_DISPATCH_H_
