// Removing an entry from one of the store's directories only if it is still
// the entry the caller decided about: it is first renamed aside, so that
// nothing can take its name between the last look and the removal, and
// looked at again there; what turns out not to qualify is renamed back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// The two steps of remove_entry_if apart, for a call that sets many entries
// aside first and looks at them again only once the file system's clients
// have had time to see them gone. set_aside: the aside's name, or empty
// when the entry was gone. decide_aside: the look again, as above.
std::string set_aside(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                      RemoverMarker& marker);
Removal decide_aside(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                     const std::string& aside, const std::function<bool(const os::FileInfo&)>& qualifies,
                     os::FileInfo* removed = nullptr);

// An entry a call set aside and has not decided about.
struct PendingAside {
  std::string shard;  // its shard directory's name
  std::string name;
  std::string aside;
};

// Puts every one back under its name, or removes it where its name has been
// taken again meanwhile (a staging published the object anew): for a call
// that stops before it has decided. Failures leave an aside to the next
// collector or cleaner, which finds its marker free.
void put_back_quietly(const std::filesystem::path& objects_dir, const std::vector<PendingAside>& asides) noexcept;

// Waits until `seconds` have passed since now, calling `poll` (which may
// throw to stop the wait) every few milliseconds.
void wait_settled(double seconds, const std::function<void()>& poll);

}  // namespace orvane
