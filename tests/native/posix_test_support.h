// Helpers of the native tests that only POSIX systems offer: forked
// children, the kernel's thread list and an open gate (fanotify).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace orvane::testing_support {

// ---- forked children

constexpr uid_t kNobody = 65534;

// Every byte to a raw descriptor (a pipe's end), retrying short writes.
inline bool write_fd(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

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
  OpenGate(const fs::path& target, bool children, std::function<bool(int)> on_open) : on_open_(std::move(on_open)) {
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

}  // namespace orvane::testing_support
