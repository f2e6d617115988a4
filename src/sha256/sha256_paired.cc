/*
 * Gives each part its own digest while the whole-file hash runs on across the parts, undisturbed.
 */
#include "sha256/sha256_paired.h"

#include "sha256/sha256_backend.h"

namespace orvane {

PairedSha256::PairedSha256() : PairedSha256(current_backend()) {}

PairedSha256::PairedSha256(const Sha256Backend& backend) : backend_(&backend), whole_(backend), part_(backend) {}

std::string PairedSha256::finish_part() {
  std::string hex = part_.final_hex();
  part_ = Sha256(*backend_);
  return hex;
}

}  // namespace orvane
