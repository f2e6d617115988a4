// Streaming SHA-256 (FIPS 180-4) over a pluggable block function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// Compresses one 64-byte block into the eight state words; no alignment needed.
using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* block);

// Compresses `blocks` consecutive 64-byte blocks; same result as calling the
// block function on each in turn.
using BlocksFunction = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// One backend: its name and its single- and multi-block functions.
struct Sha256Backend {
  const char* name;
  BlockFunction block;
  BlocksFunction blocks;
};

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // Takes the backend installed at construction time.
  Sha256();
  // Uses the given backend; lets tests pin one.
  explicit Sha256(const Sha256Backend& backend);

  void update(const void* data, std::size_t length);
  // Call once; the hasher is spent afterwards.
  const Digest& final_digest();
  std::string final_hex();

 private:
  std::uint8_t buffer_[64];
  std::uint32_t buffered_ = 0;
  std::uint64_t bit_count_ = 0;
  std::uint32_t state_[8];
  Digest digest_{};
  BlockFunction block_;
  BlocksFunction blocks_;
};

std::string to_hex(const std::uint8_t* bytes, std::size_t length);
std::string sha256_hex(const void* data, std::size_t length);

}  // namespace orvane
