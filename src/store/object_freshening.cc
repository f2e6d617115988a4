#include "store/object_freshening.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "os/os_error.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "store/object_store.h"
#include "store/remover_marker.h"

namespace orvane {
namespace {

// A touch is one system call: below this many objects per worker, handing
// them to the pool costs more than it saves.
constexpr std::size_t kObjectsPerWorker = 64;

void freshen(const std::filesystem::path& objects_dir, const std::string& id) {
  const std::filesystem::path path = object_path(objects_dir, id);
  if (os::touch(path)) return;
  const int err = errno;
  // Not ours to change: it is there all the same.
  if (err == EPERM || err == EACCES || err == EROFS) return;
  const std::string path_text = os::to_utf8(path);
  // Set aside by a collector that has yet to look again: freshened there,
  // it goes back under its name.
  if (err == ENOENT) {
    bool freshened = false;
    for (const std::string& aside : asides_of(path.parent_path(), id.substr(2))) {
      freshened = os::touch(path.parent_path() / os::from_utf8(aside)) || freshened;
    }
    // Or put back meanwhile.
    if (freshened || os::touch(path)) return;
  }
  // Its bytes have passed: a result naming it would promise what is not there.
  if (err == ENOENT || err == ENOTDIR) {
    throw OsError("Object removed during staging: " + id + " at " + path_text, ENOENT, path_text);
  }
  throw_os_error("Cannot freshen object " + id + " at " + path_text, err, path_text);
}

}  // namespace

void freshen_objects(const std::filesystem::path& objects_dir, const std::vector<StagedPart>& parts,
                     const CallProgress& progress) {
  std::vector<const std::string*> ids;
  std::unordered_set<std::string_view> seen;
  for (const StagedPart& part : parts) {
    if (seen.insert(part.hash).second) ids.push_back(&part.hash);
  }
  std::vector<std::exception_ptr> failures(ids.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < ids.size();) {
      try {
        progress.poll();
        freshen(objects_dir, *ids[i]);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  // Held until the helpers are done: the pool outlives their tasks.
  std::shared_ptr<ThreadPool> pool;
  std::vector<std::future<void>> helpers;
  if (ids.size() >= 2 * kObjectsPerWorker) {
    pool = shared_pool(0);
    try {
      for (std::size_t w = 1; w < pool->worker_count() && w * kObjectsPerWorker < ids.size(); ++w) {
        helpers.push_back(pool->enqueue(work));
      }
    } catch (...) {
      // Fewer helpers: the calling thread does the rest.
    }
  }
  work();
  for (auto& h : helpers) h.wait();
  // A stop wins over what the objects it cut short would have said.
  progress.poll();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);  // the first in file order
  }
}

}  // namespace orvane
