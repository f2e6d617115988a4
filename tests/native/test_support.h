// Helpers shared by the native tests on every platform: scratch
// directories, file bytes and pool blockers (posix_test_support.h has the
// POSIX-only ones).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cdc/stage_cdc.h"
#include "io/read_ahead.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "pool/thread_pool.h"
#include "sha256/sha256.h"
#include "store/object_store.h"

namespace orvane::testing_support {

namespace fs = std::filesystem;

// ---- bytes and files

// Bytes that repeat only every 251 positions, so a misplaced piece shows.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The object id of `bytes`: its SHA-256 as lowercase hex.
inline std::string id_of(const std::string& bytes) { return sha256_hex(bytes.data(), bytes.size()); }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

// Every regular file below `root` whose name starts with `prefix`.
inline std::vector<fs::path> files_named(const fs::path& root, const std::string& prefix) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

inline std::size_t count_named(const fs::path& root, const std::string& prefix) {
  return files_named(root, prefix).size();
}

inline bool matches(const std::string& text, const std::string& regex) {
  return std::regex_match(text, std::regex(regex));
}
inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Everything `file` holds, through a reader of `block`-byte blocks that must
// see no error.
inline std::string read_through(InputFile& file, std::size_t block) {
  std::string got;
  ReadAhead reader(file, block);
  for (;;) {
    const ReadAhead::Block b = reader.next();
    got.append(reinterpret_cast<const char*>(b.data), b.length);
    if (b.length < block) break;
  }
  EXPECT_EQ(reader.error(), 0);
  return got;
}

// ---- scratch directories

// Removes `root` with everything below it. Objects are read-only, which
// stops std::filesystem on Windows; the module's own removal clears that.
inline void remove_tree(const fs::path& root, std::error_code& ec) {
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) os::remove_file(it->path());
  }
  ec.clear();
  fs::remove_all(root, ec);
}

inline void remove_tree(const fs::path& root) {
  std::error_code ec;
  remove_tree(root, ec);
  if (ec) throw fs::filesystem_error("cannot remove", root, ec);
}

// A fresh directory under the system's temporary directory, mode 0755 so an
// unprivileged child can get in.
inline fs::path make_scratch_dir() {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  for (;;) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-test-" + std::to_string(random()) + "-" + std::to_string(serial++));
    if (!fs::create_directory(dir)) continue;  // taken
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    return dir;
  }
}

// A scratch directory removed with everything in it when it goes.
class TempDir {
 public:
  TempDir() : path_(make_scratch_dir()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    remove_tree(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A test fixture with a scratch directory `root_` of its own.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_scratch_dir(); }
  void TearDown() override {
    std::error_code ec;
    remove_tree(root_, ec);
  }
  fs::path root_;
};

// ---- pool blockers

class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class Predicate>
void spin_until(Predicate done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Parks every worker of `pool` on `gate`; returns once all of them are parked.
inline std::vector<std::future<void>> occupy_workers(ThreadPool& pool, Gate& gate) {
  auto parked = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<std::future<void>> blockers;
  for (std::uint32_t i = 0; i < pool.worker_count(); ++i) {
    blockers.push_back(pool.enqueue([parked, &gate] {
      parked->fetch_add(1);
      gate.wait();
    }));
  }
  spin_until([&] { return parked->load() == pool.worker_count(); });
  return blockers;
}

// Holds every worker of `pool` until release() or the end of its scope.
class PoolBlocker {
 public:
  explicit PoolBlocker(ThreadPool& pool) : blocked_(occupy_workers(pool, gate_)) {}
  PoolBlocker(const PoolBlocker&) = delete;
  PoolBlocker& operator=(const PoolBlocker&) = delete;
  ~PoolBlocker() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    gate_.open();
    for (auto& f : blocked_) f.wait();
  }

 private:
  Gate gate_;
  std::vector<std::future<void>> blocked_;
  bool released_ = false;
};

// ---- shared pool and tree hash

// Each case starts and ends with the shared pool at its default size.
class SharedPool : public ::testing::Test {
 protected:
  void SetUp() override { set_max_threads(0); }
  void TearDown() override {
    set_max_threads(0);
    assume_usable_cpus(0);
  }
};

// The process taken to have `count` CPUs while it lives, so a pool of that
// many workers runs the arrangements it would on such a machine.
class AssumedCpus {
 public:
  explicit AssumedCpus(std::uint32_t count) { assume_usable_cpus(count); }
  ~AssumedCpus() { assume_usable_cpus(0); }
  AssumedCpus(const AssumedCpus&) = delete;
  AssumedCpus& operator=(const AssumedCpus&) = delete;
};

// The tree hash of `data` in chunks of `chunk_size`, computed directly.
inline std::string reference_tree_hash(const std::string& data, std::size_t chunk_size) {
  std::string combined;
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_size) {
    const std::size_t length = std::min(chunk_size, data.size() - offset);
    combined += sha256_hex(data.data() + offset, length);
  }
  return sha256_hex(combined.data(), combined.size());
}

// A scratch directory for the file `write` makes; the shared pool at its
// default size around each case.
class TreeHash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir();
    set_max_threads(0);
  }
  void TearDown() override {
    set_max_threads(0);
    remove_tree(dir_);
  }

  std::string write(const std::string& data) {
    const fs::path path = dir_ / "f.bin";
    spit(path, data);
    return path.string();
  }

  fs::path dir_;
};

// ---- processes

// Ends a process that has not ended by itself after `seconds`: a hang
// fails a test run in a child instead of stopping the suite.
inline void end_process_after(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fputs("still running: ended\n", stderr);
    std::_Exit(99);
  }).detach();
}

// ---- object store

// A staged object: a temporary file in `dir` holding `bytes`, not yet published.
inline PendingObject staged(const fs::path& dir, const std::string& bytes) {
  fs::create_directories(dir);
  PendingObject temp(dir, ".stage-tmp.");
  EXPECT_TRUE(temp.is_open());
  EXPECT_TRUE(temp.write(bytes.data(), bytes.size()));
  return temp;
}

inline bool publish_staged(PendingObject& temp, const fs::path& objects, const std::string& id, std::uint64_t size) {
  return temp.publish(objects, id, size, "Failed writing staged object");
}

// A scratch directory with the store at `objects_`, not yet created.
class ObjectStore : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    objects_ = root_ / "objects";
  }

  fs::path objects_;
};

// What an object's mode is with no umask.
inline constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// Several writers publish the same set of objects, from memory and from
// staged files; the store must hold exactly the right bytes and no leftovers.
inline void publish_all(const fs::path& objects, const std::vector<std::string>& contents, unsigned writer,
                        std::vector<int>& wins) {
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string id = id_of(contents[i]);
    bool written;
    if ((i + writer) % 3 == 0) {
      fs::create_directories(objects);
      static std::atomic<std::uint64_t> counter{0};
      PendingObject temp(objects, ".stage-tmp.", &counter);
      if (!temp.is_open() || !temp.write(contents[i].data(), contents[i].size())) {
        throw std::runtime_error("staging write failed");
      }
      written = publish_staged(temp, objects, id, contents[i].size());
    } else {
      written = publish_object(objects, id, contents[i].data(), contents[i].size());
    }
    wins[i] += written ? 1 : 0;
  }
}

inline std::vector<std::string> contents_for_race() {
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 24; ++i) contents.push_back(pattern(1000 + 7919 * i, i));
  contents.push_back("");
  return contents;
}

inline void expect_store_holds_exactly(const fs::path& objects, const std::vector<std::string>& contents) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(objects)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const std::string name = e.path().parent_path().filename().string() + e.path().filename().string();
    EXPECT_EQ(id_of(slurp(e.path())), name) << e.path();
  }
  EXPECT_EQ(count, contents.size());
  for (const auto& c : contents) EXPECT_TRUE(fs::exists(object_path(objects, id_of(c))));
}

// ---- content-defined staging

// A store at `objects_` in a scratch directory that an unprivileged child
// can enter.
class StageCdcSpill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_scratch_dir();
    fs::permissions(root_, fs::perms::all);  // the unprivileged child must get in
    objects_ = root_ / "objects";
  }
  void TearDown() override {
    std::error_code ec;
    remove_tree(root_, ec);
  }

  // The store holds every part of `r` with exactly its bytes of `data`.
  void expect_store_holds(const StagingResult& r, const std::string& data) {
    for (const auto& p : r.parts) {
      EXPECT_EQ(slurp(object_path(objects_, p.hash)), data.substr(p.offset, p.size)) << p.offset;
    }
    EXPECT_EQ(count_named(objects_, kChunkTempPrefix), 0u);
    EXPECT_EQ(count_named(objects_, kObjectTempPrefix), 0u);
  }

  fs::path root_;
  fs::path objects_;
};

// ---- errors

// Expects `op` to throw a std::runtime_error with exactly `message`.
template <class Op>
void expect_runtime_error(Op&& op, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace orvane::testing_support
