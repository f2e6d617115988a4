#include "store/object_store.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "io/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"

namespace orvane {
namespace {

// A store cleaner may remove an empty shard directory between its creation
// and our use of it; that many tries, then the failure stands.
constexpr int kShardAttempts = 64;

// For the check after a failed rename: any doubt counts as absent, so the
// caller gets the rename's own error rather than a later one.
bool object_present_quietly(const std::filesystem::path& p, std::uint64_t size) {
  try {
    return object_present(p, size);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

bool entry_exists_quietly(const std::filesystem::path& p) {
  os::FileInfo info;
  return os::stat_path(p, info);
}

// Renames temp onto final. On failure removes temp and tells whether another
// writer's object is there now; otherwise throws with the system message.
bool rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                       const std::string& id, std::uint64_t size) {
  for (int attempt = 1;; ++attempt) {
    if (os::rename_replacing(temp, final_path)) {
      observe(PublishStep::kRenamed, temp, final_path);
      return true;
    }
    const int err = errno;
    // The temporary file still there means the shard directory went away.
    if (err == ENOENT && attempt < kShardAttempts && entry_exists_quietly(temp)) {
      std::error_code ec;
      os::create_directories(final_path.parent_path(), ec);
      if (!ec) continue;
    }
    os::remove_file(temp);
    if (object_present_quietly(final_path, size)) return false;
    throw_os_error("Failed to publish object " + id, err, os::to_utf8(temp), os::to_utf8(final_path));
  }
}

// Puts a flushed and closed temporary file in place; the temporary file is
// gone afterwards in every outcome.
bool install_temp(const std::filesystem::path& temp, const std::filesystem::path& final_path, const std::string& id,
                  std::uint64_t size) {
  try {
    os::create_directories(final_path.parent_path());
  } catch (...) {
    os::remove_file(temp);
    throw;
  }
  return rename_into_place(temp, final_path, id, size);
}

}  // namespace

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id) {
  return objects_dir / id.substr(0, 2) / id.substr(2);
}

bool object_present(const std::filesystem::path& final_path, std::uint64_t size) {
  os::FileInfo info;
  // A link is looked at, and freshened, as itself: a store never changes
  // what lies outside it.
  if (!stat_if_exists(final_path, info, false)) return false;
  if (info.regular && info.size != size) return false;
  // Reused, so needed now: its new time keeps it from a collector that spares
  // young objects. Gone at this moment, it is published again; a time that
  // cannot be changed (a read-only store, another owner's object) changes
  // nothing else.
  return os::touch(final_path) || errno != ENOENT;
}

bool PendingObject::publish(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                            const std::string& flush_failure) {
  if (object_present(object_path(objects_dir, id), size)) {
    discard();
    return false;
  }
  return commit(objects_dir, id, size, flush_failure);
}

bool PendingObject::commit(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                           const std::string& flush_failure) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  make_durable(final_path, flush_failure);
  release();
  return install_temp(path(), final_path, id, size);
}

bool PendingObject::flush(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                          const std::string& flush_failure) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  if (object_present(final_path, size)) {
    discard();
    return false;
  }
  make_durable(final_path, flush_failure);
  return true;
}

bool PendingObject::install(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  // Another copy of this call may have gone first.
  if (object_present(final_path, size)) {
    discard();
    return false;
  }
  release();
  return install_temp(path(), final_path, id, size);
}

PendingObject object_temp_file(const std::filesystem::path& objects_dir, const std::string& id) {
  const std::filesystem::path dir = object_path(objects_dir, id).parent_path();
  PendingObject temp;
  for (int attempt = 1;; ++attempt) {
    os::create_directories(dir);
    temp = PendingObject(dir, kObjectTempPrefix);
    if (temp.is_open() || temp.open_error() != ENOENT || attempt == kShardAttempts) break;
  }
  if (!temp.is_open()) {
    const std::string path_text = os::to_utf8(temp.path());
    throw_os_error("Cannot open temp object for write: " + path_text, temp.open_error(), path_text);
  }
  return temp;
}

bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size) {
  if (object_present(object_path(objects_dir, id), size)) return false;
  PendingObject temp = object_temp_file(objects_dir, id);
  const std::string failure = "Failed writing object " + id;
  if (size > 0 && !temp.write(data, size)) {
    const int err = errno;
    throw_os_error(failure, err, os::to_utf8(temp.path()));
  }
  return temp.commit(objects_dir, id, size, failure);
}

void add_object_directories(DirectoryFlushes& flushes, const std::filesystem::path& objects_dir,
                            const std::string& id) {
  flushes.add(object_path(objects_dir, id).parent_path());
  flushes.add(objects_dir);
}

void add_part(StagingResult& result, StagedPart part) {
  if (part.written) result.bytes_written += part.size;
  result.parts.push_back(std::move(part));
}

}  // namespace orvane
