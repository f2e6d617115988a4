// Maintenance: temporary files that interrupted stagings left in a store.
#pragma once

#include <cstdint>
#include <string>

#include "io/call_progress.h"

namespace orvane {

struct CleanedTemps {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes the regular files named like the store's temporary files (see
// object_store.h) whose modification time is at least min_age_seconds in
// the past, or more than a day in the future: in objects_dir itself and in
// its shard directories, never deeper and never anything else. Whatever the
// age, an object a dead remover left aside goes back under its name (or is
// removed where the object is there again); a remover's marker that nobody
// holds goes by the age rule. A missing objects_dir removes nothing; one
// that is not a directory fails. Polls `progress` at every entry, so that a
// stop ends the walk.
CleanedTemps clean_temp_files(const std::string& objects_dir_text, std::uint64_t min_age_seconds,
                              const CallProgress& progress = {});

}  // namespace orvane
