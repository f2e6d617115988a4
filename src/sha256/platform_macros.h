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
