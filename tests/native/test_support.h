// Helpers shared by the native tests: scratch directories, file bytes,
// forked children, pool blockers and an open gate.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::string templ = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::permissions(templ, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return templ;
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

// ---- forked children

constexpr uid_t kNobody = 65534;

inline void drop_privileges() {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) throw std::runtime_error("cannot drop privileges");
}

// Files of this process may not grow past `bytes`; a write beyond fails with
// EFBIG instead of a signal.
inline void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {bytes, bytes};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::logic_error("setrlimit");
}

struct ChildResult {
  int exit_code = -1;
  std::string message;
};

// Runs `body` in a forked child; the child's exception message (or "" on
// success) comes back through a pipe. A child that throws exits with 1.
inline ChildResult run_in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string message;
    try {
      body();
    } catch (const std::exception& e) {
      code = 1;
      message = e.what();
    }
    if (!message.empty()) (void)!::write(fds[1], message.data(), message.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.message.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The child's exception message, or "" when it succeeded.
inline std::string message_from_child(const std::function<void()>& body) {
  const ChildResult child = run_in_child(body);
  if (child.exit_code > 1) throw std::runtime_error("child died");
  return child.message;
}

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

// Threads of this process, as the kernel lists them.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread can stay listed for a moment after join returned.
inline std::size_t settled_thread_count(std::size_t expected) {
  for (int i = 0; i < 100000 && thread_count() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return thread_count();
}

// ---- opens held at an exact point

// Holds every open of a file (or of the files in a directory) until
// `on_open` has run for it, on its own thread; the open fails with EPERM
// when it returns false. This puts a test's action at an exact point of an
// operation, e.g. between a size query and the reads.
class OpenGate {
 public:
  OpenGate(const fs::path& target, bool children, std::function<bool(int)> on_open)
      : on_open_(std::move(on_open)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) return;
    const std::uint64_t mask = FAN_OPEN_PERM | (children ? FAN_EVENT_ON_CHILD : 0);
    if (::fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, target.c_str()) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  ~OpenGate() {
    if (fd_ < 0) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(fd_);
  }

  bool active() const { return fd_ >= 0; }
  int opens() const { return opens_.load(); }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) continue;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = len; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
        if (ev->mask & FAN_OPEN_PERM) {
          const bool allow = on_open_(++opens_);
          fanotify_response response{ev->fd, static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
          (void)!::write(fd_, &response, sizeof response);
        }
        if (ev->fd >= 0) ::close(ev->fd);
      }
    }
  }

  std::function<bool(int)> on_open_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> opens_{0};
  std::thread thread_;
};

#define REQUIRE_GATE(gate) \
  if (!(gate).active()) GTEST_SKIP() << "fanotify permission events are not available here"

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
