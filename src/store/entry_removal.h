// Removing an entry from one of the store's directories only if it is still
// the entry the caller decided about: it is first renamed aside, so that
// nothing can take its name between the last look and the removal, and
// looked at again there; what turns out not to qualify is renamed back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "os/platform.h"
#include "store/remover_marker.h"
#include "store/store_directory.h"

namespace orvane {

enum class Removal { kRemoved, kKept, kGone };

// Renames object tail `name` in `dir` (at `dir_path`) aside under a
// temporary name that carries it and `marker`'s token, looks at it without
// following links, and removes it when `qualifies` says so; otherwise
// renames it back (over whatever took its name meanwhile: only a copy of the
// same object can have). kGone when the entry was gone before the rename, or
// was put back by another in between. Throws "Cannot remove object: " + path
// + reason, or "Cannot put back object " + path + " from " + aside + reason.
Removal remove_entry_if(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                        RemoverMarker& marker, const std::function<bool(const os::FileInfo&)>& qualifies,
                        os::FileInfo* removed = nullptr);

}  // namespace orvane
