#include "sha256/sha256.h"

#include <cstring>

#include "sha256/sha256_backend.h"

namespace orvane {
namespace {

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

Sha256::Sha256() : Sha256(current_backend()) {}

Sha256::Sha256(const Sha256Backend& backend) : block_(backend.block), blocks_(backend.blocks) {
  std::memcpy(state_, kInitialState, sizeof(state_));
}

void Sha256::update(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t used = 0;
  if (buffered_ > 0) {
    std::size_t take = 64 - buffered_;
    if (take > length) take = length;
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += static_cast<std::uint32_t>(take);
    used = take;
    if (buffered_ == 64) {
      block_(state_, buffer_);
      bit_count_ += 512;
      buffered_ = 0;
    }
  }
  // Whole blocks straight from the caller's memory, in one call, so the
  // backend can keep its state in registers between blocks.
  const std::size_t whole = (length - used) / 64;
  if (whole > 0) {
    blocks_(state_, in + used, whole);
    bit_count_ += 512ull * whole;
    used += 64 * whole;
  }
  if (used < length) {
    std::memcpy(buffer_, in + used, length - used);
    buffered_ = static_cast<std::uint32_t>(length - used);
  }
}

const Digest& Sha256::final_digest() {
  const std::uint32_t b = buffered_;
  buffer_[b] = 0x80;
  if (b >= 56) {
    std::memset(buffer_ + b + 1, 0, 63 - b);
    block_(state_, buffer_);
    std::memset(buffer_, 0, 56);
  } else {
    std::memset(buffer_ + b + 1, 0, 55 - b);
  }
  bit_count_ += 8ull * b;
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bit_count_ >> (56 - 8 * i));
  block_(state_, buffer_);
  for (int i = 0; i < 8; ++i) {
    digest_[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest_[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest_[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest_[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  return digest_;
}

std::string Sha256::final_hex() {
  const Digest& d = final_digest();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(const void* data, std::size_t length) {
  Sha256 h;
  h.update(data, length);
  return h.final_hex();
}

}  // namespace orvane
