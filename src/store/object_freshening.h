// The last step of a staging call: every object it reports, written or
// reused, has its modification time set to now once more, so that the age a
// collector spares counts from the call's end, not from the moment the call
// met the object.
#pragma once

#include <filesystem>
#include <vector>

#include "io/call_progress.h"
#include "store/staged_part.h"

namespace orvane {

// Sets the time of each distinct object of `parts` to the file system's now,
// one touch each that never follows a link, on the shared pool when there
// are many; polls `progress` per object. An object whose time this process
// may not change (another owner's, a read-only store) counts as present. One
// that is gone cannot be put back: the first such in the order of `parts`
// throws "Object removed during staging: <id> at <path>" (ENOENT). Any
// other failure throws "Cannot freshen object <id> at <path>" + the
// system's reason.
void freshen_objects(const std::filesystem::path& objects_dir, const std::vector<StagedPart>& parts,
                     const CallProgress& progress);

}  // namespace orvane
