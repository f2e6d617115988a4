// The hashing pass of chunk_and_hash_file against a file that changes after
// the cutting pass. The shared pool is held busy so that the chunk tasks
// cannot start before the test has changed the file; inotify tells when the
// cutting pass has closed it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "pool/shared_pool.h"
#include "posix_test_support.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::uint64_t kChunk = 4096;  // sizes (4096, 4096, 4096): fixed 4 KiB chunks
constexpr std::uint64_t kChunks = 10;

// Watches one file for opens and closes by anyone.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("inotify setup failed");
    }
  }
  ~OpenWatch() { ::close(fd_); }

  // Blocks until the file has been closed after reading; false if that
  // never happens (a stuck test should fail, not hang).
  bool wait_for_close() {
    for (;;) {
      for (std::uint32_t mask : drain()) {
        if (mask & IN_CLOSE_NOWRITE) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return false;
    }
  }

  int count_opens() {
    int n = 0;
    for (std::uint32_t mask : drain()) n += (mask & IN_OPEN) ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::uint32_t> drain() {
    std::vector<std::uint32_t> masks;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) return masks;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        masks.push_back(ev->mask);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  int fd_;
};

// One worker, so tasks run strictly in file order; restored afterwards.
class ChunkAndHashRace : public ::testing::Test {
 protected:
  void SetUp() override {
    set_max_threads(1);
    file_ = dir_.path() / "ckpt.bin";
    original_ = pattern(kChunk * kChunks);
    spit(file_, original_);
  }
  void TearDown() override { set_max_threads(0); }

  // Runs chunk_and_hash_file, applying `change` between the passes.
  std::future<std::vector<ChunkResult>> run_with_change(const std::function<void()>& change,
                                                        std::unique_ptr<OpenWatch>& watch) {
    watch = std::make_unique<OpenWatch>(file_);
    pool_ = shared_pool(0);
    PoolBlocker blocker(*pool_);
    auto call = std::async(std::launch::async,
                           [path = file_.string()] { return chunk_and_hash_file(path, kChunk, kChunk, kChunk); });
    EXPECT_TRUE(watch->wait_for_close()) << "cutting pass never closed the file";
    change();
    blocker.release();
    return call;
  }

  // Waits until every task queued so far on the one worker has finished.
  void drain_pool() {
    pool_->enqueue([] {}).wait();
  }

  TempDir dir_;
  fs::path file_;
  std::string original_;
  std::shared_ptr<ThreadPool> pool_;
};

std::string error_of(std::future<std::vector<ChunkResult>>& call) {
  try {
    call.get();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

struct Change {
  const char* name;
  std::uint64_t new_size;  // size after the change; 0 removes the file
  // The error the call must fail with ("" when it must succeed unchanged)
  // and how many chunk tasks may open the file before the rest skip: with
  // one worker a task takes a quarter of the bytes, three chunks.
  const char* error;
  int opens;
};

const Change kChanges[] = {
    {"shrunk_into_third_chunk", 2 * kChunk + 100, "Truncated read in chunk at offset 8192", 1},
    {"shrunk_by_one_byte", kChunk * kChunks - 1, "Truncated read in chunk at offset 36864", 4},
    {"grown", kChunk * kChunks + 5000, "", 4},
    {"removed", 0, "Cannot open file: ", 0},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChunkAndHashChange : public ChunkAndHashRace, public ::testing::WithParamInterface<Change> {};

TEST_P(ChunkAndHashChange, FileChangedBetweenPasses) {
  const Change& c = GetParam();
  std::unique_ptr<OpenWatch> watch;
  auto call = run_with_change(
      [&] {
        // Neither changes the file through an open, which the watch would count.
        if (c.new_size == 0) {
          fs::remove(file_);
        } else {
          fs::resize_file(file_, c.new_size);
        }
      },
      watch);

  if (c.error[0] == '\0') {
    const std::vector<ChunkResult> got = call.get();
    ASSERT_EQ(got.size(), kChunks);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, i * kChunk);
      EXPECT_EQ(got[i].size, kChunk);
      EXPECT_EQ(got[i].hash, sha256_hex(original_.data() + i * kChunk, kChunk)) << "chunk " << i;
    }
  } else {
    std::string expected = c.error;
    if (c.new_size == 0) expected += file_.string();
    EXPECT_EQ(error_of(call), expected);
  }
  drain_pool();
  if (c.new_size != 0) {
    // Tasks queued behind the failing one skip without opening the file.
    EXPECT_EQ(watch->count_opens(), c.opens);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ChunkAndHashChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
