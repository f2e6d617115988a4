// Platform and instruction-set feature macros, kept in one place.
#pragma once

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define ORVANE_X86 1
#else
#define ORVANE_X86 0
#endif

// The SHA-extensions backend is compiled only where the compiler can target it.
#if ORVANE_X86 && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_HAVE_SHANI_BACKEND 1
#else
#define ORVANE_HAVE_SHANI_BACKEND 0
#endif

// The AVX2 backend needs 64-bit x86 and a compiler that can target it.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_HAVE_AVX2_BACKEND 1
#else
#define ORVANE_HAVE_AVX2_BACKEND 0
#endif

// The ARMv8 SHA-2 backend: aarch64 Linux, where the auxiliary vector reports
// the extension.
#if defined(__aarch64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_HAVE_ARM_SHA2_BACKEND 1
#else
#define ORVANE_HAVE_ARM_SHA2_BACKEND 0
#endif
