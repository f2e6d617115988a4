#include "store/object_collection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "io/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "store/entry_removal.h"
#include "store/file_restore.h"
#include "store/object_store.h"
#include "store/remover_marker.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

// File times are compared in ticks of 100 ns, so a minimum age of 60 seconds becomes 600,000,000
// ticks.
constexpr std::uint64_t kTicksPerSecond = 10000000;

// An age beyond what the clock can count: nothing is that old.
std::uint64_t age_ticks(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  return seconds > kMax / kTicksPerSecond ? kMax : seconds * kTicksPerSecond;
}

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Lowercase hex digits, already checked, into bytes.
void parse_hex(const char* hex, std::size_t digits, std::uint8_t* out) {
  for (std::size_t i = 0; i < digits; i += 2)
    out[i / 2] = static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
}

bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One shard's part of the counts, and the failure that ended it.
struct ShardCounts {
  CollectedStore counts;
  std::exception_ptr failure;
};

class Collector {
 public:
  Collector(const std::filesystem::path& objects_dir, const ObjectIdSet& keep, std::uint64_t min_age_seconds,
            bool dry_run, bool settling, const CallProgress& progress)
      : objects_dir_(objects_dir),
        keep_(keep),
        min_age_ticks_(age_ticks(min_age_seconds)),
        dry_run_(dry_run),
        settling_(settling),
        progress_(progress),
        marker_(objects_dir) {
    // The store's clock, which stagers on every host set their objects' times by.
    now_ = marker_.store_now().value_or(os::now_ticks());
  }

  // Modified within min_age of the collection's start: left alone. A time
  // in the future counts as recent.
  bool young(const os::FileInfo& info) const {
    // The first test also guards the unsigned subtraction, which would wrap for a future time and
    // make the object look very old. An age of exactly the minimum is no longer young.
    return info.mtime_ticks > now_ || now_ - info.mtime_ticks < min_age_ticks_;
  }

  // Collects shard `name`. While settling, what it would remove is only set
  // aside, into `pending`, for decide() to look at once more later.
  void shard(Directory& root, const std::string& name, CollectedStore& counts, std::vector<PendingAside>& pending) {
    const std::filesystem::path shard_path = objects_dir_ / name;
    Directory shard;
    if (!shard.open_in(root, name)) {
      // Not a directory, a symbolic link, or gone meanwhile.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
      throw_os_error("Cannot read directory: ", os::to_utf8(shard_path));
    }
    // The names first: an entry renamed aside and back must not be met twice.
    std::vector<std::string> names;
    std::vector<std::string> asides;
    for (std::string entry; shard.next(shard_path, entry);) {
      progress_.poll();
      if (entry.size() == 62 && is_lower_hex(entry)) {
        names.push_back(std::move(entry));
      } else if (starts_with(entry, kObjectTempPrefix)) {
        asides.push_back(std::move(entry));
      }
    }
    // What a dead remover left aside counts again as the object it is.
    bool put_back = false;
    for (const std::string& entry : dry_run_ ? std::vector<std::string>() : asides) {
      progress_.poll();
      std::string tail;
      std::string token;
      if (!parse_aside(entry, tail, token)) continue;
      if (settle_aside(shard, shard_path, objects_dir_, entry, tail, token) == Leftover::kPutBack) {
        names.push_back(std::move(tail));
        put_back = true;
      }
    }
    if (put_back) {
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    for (const std::string& entry : names) {
      progress_.poll();
      os::FileInfo info;
      if (!shard.entries().stat_entry(entry, info)) {
        if (errno == ENOENT) continue;
        throw_os_error("Cannot stat object: ", os::to_utf8(shard_path / entry));
      }
      if (!info.regular) continue;  // not an object: verify_objects' damage
      progress_.advance(info.size);
      if (keep_.contains(name, entry)) {
        ++counts.kept;
      } else if (young(info)) {
        ++counts.young;
      } else if (dry_run_) {
        ++counts.removed;
        counts.removed_bytes += info.size;
      } else if (settling_) {
        std::string aside = set_aside(shard, shard_path, entry, marker_);
        if (!aside.empty()) pending.push_back({name, entry, std::move(aside)});
      } else {
        // Looked at again once nothing can reach it by its name: a staging
        // that freshened it in between gets it back.
        os::FileInfo gone;
        count(remove_entry_if(shard, shard_path, entry, marker_, still_old(), &gone), gone, counts);
      }
    }
  }

  // The second look at what shard() set aside in one shard: each is removed
  // if still old, put back otherwise; `decided` counts those done.
  void decide(Directory& root, const std::vector<PendingAside>& pending, CollectedStore& counts, std::size_t& decided) {
    if (pending.empty()) return;
    const std::string& name = pending.front().shard;
    const std::filesystem::path shard_path = objects_dir_ / name;
    Directory shard;
    if (!shard.open_in(root, name)) throw_os_error("Cannot read directory: ", os::to_utf8(shard_path));
    for (const PendingAside& a : pending) {
      progress_.poll();
      os::FileInfo gone;
      count(decide_aside(shard, shard_path, a.name, a.aside, still_old(), &gone), gone, counts);
      ++decided;
    }
  }

 private:
  // Still no object a staging has freshened since the first look.
  std::function<bool(const os::FileInfo&)> still_old() const {
    return [this](const os::FileInfo& now) { return now.regular && !young(now); };
  }

  static void count(Removal removal, const os::FileInfo& gone, CollectedStore& counts) {
    switch (removal) {
      case Removal::kRemoved:
        ++counts.removed;
        counts.removed_bytes += gone.size;
        break;
      case Removal::kKept:
        ++counts.young;
        break;
      case Removal::kGone:
        break;
    }
  }

  const std::filesystem::path& objects_dir_;
  const ObjectIdSet& keep_;
  const std::uint64_t min_age_ticks_;
  std::uint64_t now_ = 0;
  const bool dry_run_;
  const bool settling_;
  const CallProgress& progress_;
  // Made before this call's first rename aside, if it makes one.
  RemoverMarker marker_;
};

}  // namespace

void ObjectIdSet::add(const std::string& id) {
  check_object_id(id, "Object id in keep");
  std::array<std::uint8_t, 32> bytes;
  parse_hex(id.data(), 64, bytes.data());
  ids_.push_back(bytes);
}

void ObjectIdSet::seal() {
  // Sorting comes first because unique drops only neighbouring repeats; contains needs the order
  // as well.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool ObjectIdSet::contains(const std::string& shard, const std::string& tail) const {
  std::array<std::uint8_t, 32> bytes;
  parse_hex(shard.data(), 2, bytes.data());
  // The shard's two digits fill byte 0 and the tail's 62 digits fill bytes 1 to 31, the same
  // layout that add stores.
  parse_hex(tail.data(), 62, bytes.data() + 1);
  return std::binary_search(ids_.begin(), ids_.end(), bytes);
}

namespace {

// Runs work(i) for every i < count on the pool, the calling thread being one
// of its workers; the first failure in index order is rethrown once all
// have stopped.
void on_pool(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto run = [&] {
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  std::vector<std::future<void>> helpers;
  for (std::uint32_t w = 1; w < pool->worker_count() && w < count; ++w) helpers.push_back(pool->enqueue(run));
  run();
  for (auto& h : helpers) h.wait();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace

double settle_seconds_for(const std::filesystem::path& objects_dir) {
  return os::shared_file_system(objects_dir) ? kSharedSettleSeconds : 0.0;
}

CollectedStore collect_objects(const std::string& objects_dir_text, const ObjectIdSet& keep,
                               std::uint64_t min_age_seconds, bool dry_run, const CallProgress& progress,
                               std::optional<double> settle_seconds) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  Directory root;
  if (!root.open(objects_dir)) throw_os_error("Cannot open objects directory: ", objects_dir_text);
  std::vector<std::string> shards;
  for (std::string name; root.next(objects_dir, name);) {
    progress.poll();
    if (is_shard_name(name)) shards.push_back(std::move(name));
  }
  std::sort(shards.begin(), shards.end());

  // Where another host's client may still reach an object by its old name
  // for a while, everything is set aside first, and looked at again only
  // once that while has passed.
  const double settle = dry_run ? 0.0 : settle_seconds.value_or(settle_seconds_for(objects_dir));
  Collector collector(objects_dir, keep, min_age_seconds, dry_run, settle > 0, progress);
  std::vector<CollectedStore> counts(shards.size());
  std::vector<std::vector<PendingAside>> pending(shards.size());
  std::vector<std::size_t> decided(shards.size(), 0);
  // Whatever stops the call before it has decided puts back what waits.
  const auto undecided = [&] {
    std::vector<PendingAside> left;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      left.insert(left.end(), pending[i].begin() + static_cast<std::ptrdiff_t>(decided[i]), pending[i].end());
    }
    return left;
  };
  try {
    on_pool(shards.size(), [&](std::size_t i) { collector.shard(root, shards[i], counts[i], pending[i]); });
    if (settle > 0) {
      wait_settled(settle, [&progress] { progress.poll(); });
      on_pool(shards.size(), [&](std::size_t i) { collector.decide(root, pending[i], counts[i], decided[i]); });
    }
  } catch (...) {
    put_back_quietly(objects_dir, undecided());
    throw;
  }

  CollectedStore total;
  for (const CollectedStore& c : counts) {
    total.kept += c.kept;
    total.removed += c.removed;
    total.removed_bytes += c.removed_bytes;
    total.young += c.young;
  }
  return total;
}

}  // namespace orvane
