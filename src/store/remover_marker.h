// Telling a running remover's asides from a dead one's. A call that renames
// objects aside first creates a marker in the store's root and holds a lock
// on it while it runs; its asides carry the marker's token and the object's
// id. The system drops the lock when the process dies, also for a remover on
// another host of a network file system, where a process id names nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/platform.h"
#include "store/store_directory.h"

namespace orvane {

// ".collect-tmp.<token>" in objects_dir.
inline constexpr char kRemoverMarkerPrefix[] = ".collect-tmp.";

// The marker of one call, made and locked when the call first needs its
// token, unlocked and removed when it goes away.
class RemoverMarker {
 public:
  explicit RemoverMarker(const std::filesystem::path& objects_dir) : objects_dir_(objects_dir) {}
  RemoverMarker(const RemoverMarker&) = delete;
  RemoverMarker& operator=(const RemoverMarker&) = delete;
  ~RemoverMarker();

  // From any thread. Throws "Cannot create remover marker: " + path + reason.
  const std::string& token();
  // Now by the store's clock: the marker's modification time once set to
  // now, so that neither this host's clock nor a writer's decides an
  // object's age. Empty when the marker cannot be made (a read-only store);
  // the caller's clock must do then.
  std::optional<std::uint64_t> store_now();

 private:
  const std::filesystem::path objects_dir_;
  std::mutex mutex_;
  os::File file_;
  std::filesystem::path path_;
  std::string token_;
};

// "rest.tmp.aside.<62-digit tail>.<token>" in the object's shard directory.
std::string aside_name(const std::string& tail, const std::string& token);
// The tail and token of an aside name; false for any other name, also for
// the asides of older versions, which carry a process id instead.
bool parse_aside(const std::string& name, std::string& tail, std::string& token);

// The names of the asides of object tail `tail` in shard directory `shard`:
// while a remover waits to look again, the object is still the store's, and
// a reader or a staging's freshening finds it there.
std::vector<std::string> asides_of(const std::filesystem::path& shard, const std::string& tail);

// Whether marker `name` in objects_dir is held by a running call. A marker
// that cannot be looked at counts as held: nothing of it is touched then.
bool marker_held(const std::filesystem::path& objects_dir, const std::string& name);

enum class Leftover { kLive, kPutBack, kRemoved, kGone, kLeft };

// An aside `name` (of object tail `tail`, by remover `token`) in `dir`: a
// running remover's stays (kLive); a dead one's goes back under the object's
// name, or is removed where a regular file of its size is there again
// (`removed` gets what went); anything else there leaves it for the store's
// owner (kLeft). Throws "Cannot put back object " + path + " from " + aside,
// or "Cannot remove temporary file: " + aside, + reason.
Leftover settle_aside(Directory& dir, const std::filesystem::path& dir_path, const std::filesystem::path& objects_dir,
                      const std::string& name, const std::string& tail, const std::string& token,
                      os::FileInfo* removed = nullptr);

}  // namespace orvane
