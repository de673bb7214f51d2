// What depends on the compiler or the processor in the training kernel, all in one place.
//
// VIRO_KERNEL_HAVE_AVX2 is 1 when this compiler can build the AVX2 and the AVX-512
// matrix passes for the target architecture (x86-64 with GCC, Clang or MSVC); the passes
// are still only run when cpu::has_avx2() / cpu::has_avx512() say the processor and the
// operating system support them. Functions that use the intrinsics are marked
// VIRO_TARGET_AVX2 / VIRO_TARGET_AVX512 so that the rest of the build stays at the
// baseline instruction set (no -march=native, no /arch:AVX2).
#ifndef VIRO_KERNEL_CPU_DISPATCH_H_
#define VIRO_KERNEL_CPU_DISPATCH_H_

#if defined(__x86_64__) || defined(_M_X64)
#define VIRO_KERNEL_HAVE_AVX2 1
#else
#define VIRO_KERNEL_HAVE_AVX2 0
#endif

#if VIRO_KERNEL_HAVE_AVX2
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 header fills the unused operand of several intrinsics with a
// self-initialised "undefined" vector, which -Wmaybe-uninitialized reports wherever they
// are inlined (GCC bug 105593); the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#endif

// GCC and Clang (clang-cl included) compile intrinsics only inside functions whose target
// enables the instruction set; MSVC accepts them anywhere. No "fma" here: the kernel's
// arithmetic is plain multiplies and adds (and -ffp-contract=off keeps the compiler from
// fusing them where the AVX-512 target would allow it).
//   VIRO_TARGET_AVX2         a function using AVX2 intrinsics;
//   VIRO_TARGET_AVX2_ROOT    the AVX2 entry point: additionally inlines everything it
//                            calls, so that the shared plain C++ code it runs (the
//                            training loop) is compiled for AVX2 as well;
//   VIRO_TARGET_AVX512, VIRO_TARGET_AVX512_ROOT  the same for AVX-512 (F only).
#if VIRO_KERNEL_HAVE_AVX2 && (defined(__GNUC__) || defined(__clang__))
#define VIRO_TARGET_AVX2 __attribute__((target("avx2")))
#define VIRO_TARGET_AVX2_ROOT __attribute__((target("avx2"), flatten))
#define VIRO_TARGET_AVX512 __attribute__((target("avx2,avx512f")))
#define VIRO_TARGET_AVX512_ROOT __attribute__((target("avx2,avx512f"), flatten))
#else
#define VIRO_TARGET_AVX2
#define VIRO_TARGET_AVX2_ROOT
#define VIRO_TARGET_AVX512
#define VIRO_TARGET_AVX512_ROOT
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

// True when the processor has AVX2 and AVX-512F and the operating system saves the YMM,
// ZMM and mask registers.
inline bool has_avx512() {
#if !VIRO_KERNEL_HAVE_AVX2
  return false;
#elif defined(_MSC_VER)
  if (!has_avx2()) return false;
  if ((enabled_register_state() & 0xe6) != 0xe6) return false;  // + opmask, ZMM state
  int regs[4];
  __cpuidex(regs, 7, 0);
  return (regs[1] & (1 << 16)) != 0;
#else
  // As for AVX2, the library checks that the OS saves the AVX-512 state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0;
#endif
}

}  // namespace viro::kernel::cpu

#endif  // VIRO_KERNEL_CPU_DISPATCH_H_
