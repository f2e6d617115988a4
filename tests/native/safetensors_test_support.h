// Scratch files, hand-built safetensors files and an open gate for the
// safetensors tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sha256/sha256.h"

namespace orvane::testing_support {

namespace fs = std::filesystem;

inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

inline std::string sha(const std::string& bytes) { return sha256_hex(bytes.data(), bytes.size()); }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Length prefix + JSON text + data region.
inline std::string safetensors_bytes(const std::string& json, const std::string& data) {
  return le64(json.size()) + json + data;
}

struct Tensor {
  std::string name;
  std::uint64_t start, end;
};

inline std::string header_json(const std::vector<Tensor>& tensors) {
  std::string j = "{";
  for (const Tensor& t : tensors) {
    if (j.size() > 1) j += ",";
    j += "\"" + t.name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(t.end - t.start) +
         "],\"data_offsets\":[" + std::to_string(t.start) + "," + std::to_string(t.end) + "]}";
  }
  return j + "}";
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("orvane_safetensors_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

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
