// Platform and instruction-set feature macros, kept in one place. A backend
// exists where its processor family and a GCC-compatible compiler meet,
// unless the build found the compiler unable to take its instruction-set
// flags and defined ORVANE_NO_<BACKEND>. Its declarations, definitions and
// table entry all sit under the one macro.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ORVANE_GNU_COMPATIBLE 1
#else
#define ORVANE_GNU_COMPATIBLE 0
#endif

#if (defined(__x86_64__) || defined(__i386__)) && ORVANE_GNU_COMPATIBLE && !defined(ORVANE_NO_SHANI)
#define ORVANE_HAVE_SHANI_BACKEND 1
#else
#define ORVANE_HAVE_SHANI_BACKEND 0
#endif

#if defined(__x86_64__) && ORVANE_GNU_COMPATIBLE && !defined(ORVANE_NO_AVX2)
#define ORVANE_HAVE_AVX2_BACKEND 1
#else
#define ORVANE_HAVE_AVX2_BACKEND 0
#endif

// The AVX2 kernel's build for processors that also have AVX-512VL.
#if ORVANE_HAVE_AVX2_BACKEND && !defined(ORVANE_NO_AVX2_VL)
#define ORVANE_HAVE_AVX2_VL_BACKEND 1
#else
#define ORVANE_HAVE_AVX2_VL_BACKEND 0
#endif

// aarch64 Linux, where the auxiliary vector reports the extension.
#if defined(__aarch64__) && defined(__linux__) && ORVANE_GNU_COMPATIBLE && !defined(ORVANE_NO_ARM_SHA2)
#define ORVANE_HAVE_ARM_SHA2_BACKEND 1
#else
#define ORVANE_HAVE_ARM_SHA2_BACKEND 0
#endif

// The multi-buffer kernels, each built with flags of its own.
#if defined(__x86_64__) && ORVANE_GNU_COMPATIBLE && !defined(ORVANE_NO_MB_AVX2)
#define ORVANE_HAVE_MB_AVX2 1
#else
#define ORVANE_HAVE_MB_AVX2 0
#endif

#if defined(__x86_64__) && ORVANE_GNU_COMPATIBLE && !defined(ORVANE_NO_MB_AVX512)
#define ORVANE_HAVE_MB_AVX512 1
#else
#define ORVANE_HAVE_MB_AVX512 0
#endif
