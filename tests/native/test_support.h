// Helpers shared by the native tests on every platform: scratch
// directories, file bytes and pool blockers (posix_test_support.h has the
// POSIX-only ones).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pool/thread_pool.h"
#include "sha256/sha256.h"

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

// ---- scratch directories

// A fresh directory under the system's temporary directory, mode 0755 so an
// unprivileged child can get in.
inline fs::path make_scratch_dir() {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  for (;;) {
    const fs::path dir = fs::temp_directory_path() /
                         ("orvane-test-" + std::to_string(random()) + "-" + std::to_string(serial++));
    if (!fs::create_directory(dir)) continue;  // taken
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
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
    fs::remove_all(path_, ec);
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
    fs::remove_all(root_, ec);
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
