// The values of FIPS 180-4 that more than one unit needs, and the text form
// of a digest. Kernels built with their own instruction-set flags include
// this too, so it declares data and out-of-line functions only: an inline
// function here could be emitted from a kernel's file with that kernel's
// instructions and then shared with every other caller.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// K0..K63, FIPS 180-4 section 4.2.2; 16-byte aligned.
extern const std::uint32_t kSha256RoundConstants[64];

// H(0), FIPS 180-4 section 5.3.3.
extern const std::uint32_t kSha256InitialState[8];

struct Sha256KnownAnswer {
  const char* message;
  const char* digest;  // lowercase hex
};

// The empty message, the one-block "abc" and the two-block 448-bit message;
// every self-test takes its known answers from these.
extern const Sha256KnownAnswer kSha256EmptyMessage;
extern const Sha256KnownAnswer kSha256Abc;
extern const Sha256KnownAnswer kSha256TwoBlocks;

// Lowercase hex of the digest that a final state stands for: its eight
// words, big-endian.
std::string sha256_digest_hex(const std::uint32_t* state);

}  // namespace orvane
