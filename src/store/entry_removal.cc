#include "store/entry_removal.h"

#include <cerrno>

#include "os/os_error.h"
#include "store/object_store.h"

namespace orvane {

Removal remove_entry_if(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                        RemoverMarker& marker, const std::function<bool(const os::FileInfo&)>& qualifies,
                        os::FileInfo* removed) {
  // A name the next collector or cleaner puts back if this process dies
  // before it has decided.
  const std::string aside = aside_name(name, marker.token());
  if (!dir.entries().rename_entry(name, aside)) {
    if (errno == ENOENT) return Removal::kGone;
    throw_os_error("Cannot remove object: ", os::to_utf8(dir_path / os::from_utf8(name)));
  }
  os::FileInfo info;
  const bool seen = dir.entries().stat_entry(aside, info);
  // Taken by a cleaner that found this call's marker free: it put it back.
  if (!seen && errno == ENOENT) return Removal::kGone;
  if (seen && qualifies(info)) {
    if (!dir.entries().remove_entry(aside)) {
      const int err = errno;
      if (err == ENOENT) return Removal::kGone;
      // Left under its own name rather than under a temporary one.
      dir.entries().rename_entry(aside, name);
      const std::string path_text = os::to_utf8(dir_path / os::from_utf8(name));
      throw_os_error("Cannot remove object: " + path_text, err, path_text);
    }
    if (removed != nullptr) *removed = info;
    return Removal::kRemoved;
  }
  if (!dir.entries().rename_entry(aside, name)) {
    const int err = errno;
    if (err == ENOENT) return Removal::kGone;
    const std::string aside_text = os::to_utf8(dir_path / os::from_utf8(aside));
    const std::string path_text = os::to_utf8(dir_path / os::from_utf8(name));
    throw_os_error("Cannot put back object " + path_text + " from " + aside_text, err, aside_text, path_text);
  }
  return Removal::kKept;
}

}  // namespace orvane
