#include "store/remover_marker.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "os/os_error.h"
#include "store/object_store.h"

namespace orvane {
namespace {

constexpr char kAsidePrefix[] = "rest.tmp.aside.";
constexpr std::size_t kTailDigits = 62;
constexpr std::size_t kTokenDigits = 16;
// Fresh tokens tried before giving up: one clash in 2^64 is already rare.
constexpr int kTokenAttempts = 8;
// A look at a marker holds its lock for a moment only.
constexpr int kLockAttempts = 10000;

bool lower_hex(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex_of(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(kTokenDigits, '0');
  for (std::size_t i = kTokenDigits; i-- > 0; value >>= 4) text[i] = kDigits[value & 15];
  return text;
}

[[noreturn]] void marker_failure(const std::filesystem::path& path, int err) {
  const std::string path_text = os::to_utf8(path);
  throw_os_error("Cannot create remover marker: " + path_text, err, path_text);
}

}  // namespace

RemoverMarker::~RemoverMarker() {
  if (!file_.is_open()) return;
  file_.unlock();
  file_.discard();
  os::remove_file(path_);  // a cleaner may have taken it once unlocked
}

const std::string& RemoverMarker::token() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!token_.empty()) return token_;
  for (int attempt = 1;; ++attempt) {
    std::uint64_t random = 0;
    if (!os::random_u64(random)) marker_failure(objects_dir_, errno);
    std::string token = hex_of(random);
    std::filesystem::path path = objects_dir_ / os::from_utf8(kRemoverMarkerPrefix + token);
    os::File file = os::create_exclusive(path, false);
    if (!file.is_open()) {
      if (errno == EEXIST && attempt < kTokenAttempts) continue;
      marker_failure(path, errno);
    }
    bool locked = false;
    for (int tries = 0; !(locked = file.try_lock(true)) && errno == EAGAIN && tries < kLockAttempts; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Where the file system has no locks the marker counts as held by
    // everyone who looks, so nothing of this call is taken for a dead one's.
    if (!locked && errno == EAGAIN) marker_failure(path, EAGAIN);
    // A cleaner that looked before the lock may have removed it.
    errno = 0;
    os::FileInfo mine;
    os::FileInfo there;
    if (!file.file_info(mine) || !os::stat_link(path, there) || !os::same_file(mine, there)) {
      const int err = errno != 0 ? errno : ENOENT;
      file.discard();
      if (attempt < kTokenAttempts) continue;
      marker_failure(path, err);
    }
    file_ = std::move(file);
    path_ = std::move(path);
    token_ = std::move(token);
    return token_;
  }
}

std::optional<std::uint64_t> RemoverMarker::store_now() {
  try {
    token();
  } catch (const OsError&) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  os::FileInfo info;
  if (!file_.set_times_to_now() || !file_.file_info(info)) return std::nullopt;
  return info.mtime_ticks;
}

std::string aside_name(const std::string& tail, const std::string& token) { return kAsidePrefix + tail + "." + token; }

bool parse_aside(const std::string& name, std::string& tail, std::string& token) {
  const std::size_t start = sizeof kAsidePrefix - 1;
  if (name.size() != start + kTailDigits + 1 + kTokenDigits || !starts_with(name, kAsidePrefix)) return false;
  if (!lower_hex(name, start, kTailDigits) || name[start + kTailDigits] != '.' ||
      !lower_hex(name, start + kTailDigits + 1, kTokenDigits)) {
    return false;
  }
  tail = name.substr(start, kTailDigits);
  token = name.substr(start + kTailDigits + 1);
  return true;
}

std::vector<std::string> asides_of(const std::filesystem::path& shard, const std::string& tail) {
  std::vector<std::string> names;
  const std::string prefix = kAsidePrefix + tail + ".";
  os::Directory dir;
  if (!dir.open(shard)) return names;
  for (std::string name; dir.next(name);) {
    if (starts_with(name, prefix.c_str())) names.push_back(std::move(name));
  }
  return names;
}

bool marker_held(const std::filesystem::path& objects_dir, const std::string& name) {
  const os::File file = os::open_read(objects_dir / os::from_utf8(name), false);
  if (!file.is_open()) return errno != ENOENT;
  // Taken means nobody holds it: its owner is gone.
  if (!file.try_lock(false)) return true;
  file.unlock();
  return false;
}

Leftover settle_aside(Directory& dir, const std::filesystem::path& dir_path, const std::filesystem::path& objects_dir,
                      const std::string& name, const std::string& tail, const std::string& token,
                      os::FileInfo* removed) {
  if (marker_held(objects_dir, kRemoverMarkerPrefix + token)) return Leftover::kLive;
  if (dir.entries().rename_entry_no_replace(name, tail)) return Leftover::kPutBack;
  const int err = errno;
  if (err == ENOENT) return Leftover::kGone;  // settled by another
  const std::string aside_text = os::to_utf8(dir_path / os::from_utf8(name));
  const std::string path_text = os::to_utf8(dir_path / os::from_utf8(tail));
  if (err != EEXIST) {
    throw_os_error("Cannot put back object " + path_text + " from " + aside_text, err, aside_text, path_text);
  }
  os::FileInfo aside;
  os::FileInfo there;
  if (!dir.entries().stat_entry(name, aside)) {
    if (errno == ENOENT) return Leftover::kGone;
    throw_os_error("Cannot stat temporary file: ", aside_text);
  }
  if (!dir.entries().stat_entry(tail, there)) {
    if (errno == ENOENT) return Leftover::kLeft;  // gone again: the next look puts it back
    throw_os_error("Cannot stat object: ", path_text);
  }
  // A link set aside was damage; a file is a copy of what is there again
  // only if that is a file of its size.
  if (aside.regular && !(there.regular && there.size == aside.size)) return Leftover::kLeft;
  if (!dir.entries().remove_entry(name)) {
    if (errno == ENOENT) return Leftover::kGone;
    throw_os_error("Cannot remove temporary file: ", aside_text);
  }
  if (removed != nullptr) *removed = aside;
  return Leftover::kRemoved;
}

}  // namespace orvane
