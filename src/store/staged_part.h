// Result records of the staging operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct StagedPart {
  std::string name;
  std::string hash;  // also the object id
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool written = false;  // this call created the object
};

struct StagingResult {
  std::string whole_hash;
  std::uint64_t bytes_written = 0;
  std::vector<StagedPart> parts;
};

}  // namespace orvane
