// Staging with the helper thread (files of several MiB) against one thread
// doing it all, a publish failing while the reader is ahead, the order of
// flushes and renames, and a stop while objects are being flushed. Run under
// ThreadSanitizer too.
#include "store/staging_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors/stage_safetensors.h"
#include "safetensors_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

constexpr std::uint64_t kMiB = 1 << 20;

struct PipelineCase {
  const char* label;
  bool cdc;
  std::uint64_t cap;  // buffer_cap_bytes, or the memory cap of stage_cdc
};

class StagingPipelineTest : public ScratchDir, public ::testing::WithParamInterface<PipelineCase> {
 protected:
  void TearDown() override {
    // The thread count is global to the process; 0 hands the next test the automatic size again.
    set_max_threads(0);
    ScratchDir::TearDown();
  }

  // Six layers with gaps between them, or a plain file long enough that
  // with four workers or more its stretches are cut ahead.
  fs::path write_input(bool cdc) {
    data_ = random_bytes((cdc ? 12 : 6) * kMiB + 12345, 7);
    if (cdc) {
      spit(root_ / "blob.bin", data_);
      return root_ / "blob.bin";
    }
    std::vector<Tensor> tensors;
    // An empty layer, a tiny one, and sizes on both sides of the 1 MiB cap used below, one of them
    // only 3 bytes above it. They add up to about 5.5 of the 6 MiB, so unclaimed bytes also follow
    // the last layer.
    const std::uint64_t sizes[] = {kMiB / 2, 2 * kMiB, 0, kMiB + 3, 2 * kMiB, 100};
    std::uint64_t pos = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      // Leaves 1000 bytes before each layer: the first runs from 1000 to 1000 + 524288.
      pos += 1000;
      tensors.push_back({"t" + std::to_string(i), pos, pos + sizes[i]});
      pos += sizes[i];
    }
    const std::string bytes = safetensors_bytes(header_json(tensors), data_);
    // Part offsets count from the start of the file, so data_ must hold the header too before the
    // tests slice it.
    data_ = bytes;
    spit(root_ / "model.safetensors", bytes);
    return root_ / "model.safetensors";
  }

  StagingResult stage(const fs::path& input, const fs::path& objects) {
    const PipelineCase& c = GetParam();
    // Chunks run from 64 KiB to 1 MiB, so a cap of 100000 lets the short ones stay in memory while
    // longer ones spill.
    if (c.cdc) return stage_cdc(input.string(), objects.string(), 65536, 262144, 1048576, c.cap);
    return stage_safetensors(input.string(), objects.string(), c.cap);
  }

  void expect_what_one_thread_gives(const StagingResult& threaded, const StagingResult& alone, const fs::path& objects);

  std::string data_;
};

// Two workers pair the whole file with each part; three or more give the
// whole file a thread of its own; from four a large file's chunks are cut
// ahead on the pool.
TEST_P(StagingPipelineTest, GivesWhatOneThreadGives) {
  const fs::path input = write_input(GetParam().cdc);
  set_max_threads(1);
  const StagingResult alone = stage(input, root_ / "alone");
  for (unsigned threads : {2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    // Sets the CPU count along with the thread limit, so that the run does not depend on the
    // machine's own count.
    const AssumedCpus cpus(threads);
    set_max_threads(threads);
    // A fresh store for each count: parts already stored would come back as not written and differ
    // from the single-threaded run.
    const fs::path objects = root_ / ("threaded" + std::to_string(threads));
    expect_what_one_thread_gives(stage(input, objects), alone, objects);
  }
}

void StagingPipelineTest::expect_what_one_thread_gives(const StagingResult& threaded, const StagingResult& alone,
                                                       const fs::path& objects) {
  // Checked against the input itself as well, since both runs could agree on a wrong hash.
  EXPECT_EQ(threaded.whole_hash, id_of(data_));
  EXPECT_EQ(threaded.whole_hash, alone.whole_hash);
  EXPECT_EQ(threaded.bytes_written, alone.bytes_written);
  ASSERT_EQ(threaded.parts.size(), alone.parts.size());
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < threaded.parts.size(); ++i) {
    const StagedPart& p = threaded.parts[i];
    const StagedPart& q = alone.parts[i];
    EXPECT_EQ(std::tie(p.name, p.hash, p.size, p.offset, p.written),
              std::tie(q.name, q.hash, q.size, q.offset, q.written));
    const std::string bytes = data_.substr(p.offset, p.size);
    EXPECT_EQ(p.hash, id_of(bytes));
    EXPECT_EQ(slurp(object_path(objects, p.hash)), bytes);
    written += p.written ? p.size : 0;
  }
  EXPECT_EQ(threaded.bytes_written, written);
  for (const auto& e : fs::recursive_directory_iterator(objects)) {
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
}

TEST_P(StagingPipelineTest, PublishFailureAheadOfTheReaderFailsTheCallAndKeepsEarlierParts) {
  const fs::path input = write_input(GetParam().cdc);
  // An undisturbed run tells which hashes to expect, and so which directory to block.
  const StagingResult healthy = stage(input, root_ / "healthy");
  ASSERT_GE(healthy.parts.size(), 4u);
  // A file where the shard directory of the third part belongs.
  const StagedPart& blocked = healthy.parts[2];
  const fs::path objects = root_ / "objects";
  fs::create_directories(objects);
  bool shared_shard = false;
  // The first two hex digits of a hash name its shard directory. If an earlier part had the same
  // two, the obstacle would stop that part as well and the count of two below would not hold.
  for (std::size_t i = 0; i < 2; ++i) shared_shard |= healthy.parts[i].hash.substr(0, 2) == blocked.hash.substr(0, 2);
  if (shared_shard) GTEST_SKIP() << "an earlier part shares the shard";
  spit(objects / blocked.hash.substr(0, 2), "in the way");

  EXPECT_THROW(stage(input, objects), fs::filesystem_error);
  // The obstacle is a regular file itself and would be counted with the objects.
  fs::remove(objects / blocked.hash.substr(0, 2));
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(objects)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u) << "the two parts before it, and no temporary file";
  for (std::size_t i = 0; i < 2; ++i) {
    const StagedPart& p = healthy.parts[i];
    EXPECT_EQ(slurp(object_path(objects, p.hash)), data_.substr(p.offset, p.size));
  }
}

// Every publishing step of the calls under test, from whichever thread.
struct PublishLog {
  struct Event {
    PublishStep step;
    fs::path from;
    fs::path to;
    bool to_existed;  // when the step was taken
  };
  std::mutex mutex;
  // Guarded by the mutex while staging runs, since steps may arrive from several threads.
  std::vector<Event> events;
};
// The observer is a plain function without a parameter for the log, so it finds the current one
// here.
PublishLog* publish_log = nullptr;

void record_step(PublishStep step, const fs::path& from, const fs::path& to) {
  // Looked up before waiting for the lock, so that the answer belongs to the moment of the step.
  // An empty target has nothing to look up.
  const bool existed = !to.empty() && fs::exists(to);
  std::lock_guard<std::mutex> lock(publish_log->mutex);
  publish_log->events.push_back({step, from, to, existed});
}

TEST_P(StagingPipelineTest, FlushesEachObjectBeforeItsNameAndEachDirectoryOnceBeforeReturning) {
  const fs::path input = write_input(GetParam().cdc);
  for (unsigned threads : {0u, 1u, 2u}) {
    SCOPED_TRACE(threads);
    set_max_threads(threads);
    const fs::path objects = root_ / ("objects" + std::to_string(threads));
    PublishLog log;
    publish_log = &log;
    observe_publishing(record_step);
    const StagingResult result = stage(input, objects);
    // Taken off before the events are read: from here on nothing appends to the log, which is read
    // without its lock and dies with this iteration.
    observe_publishing(nullptr);

    std::map<fs::path, std::size_t> flushed;      // temporary file -> event
    std::map<fs::path, std::size_t> last_rename;  // directory -> event
    std::map<fs::path, std::size_t> dir_flushes;  // directory -> event
    std::size_t renames = 0;
    for (std::size_t i = 0; i < log.events.size(); ++i) {
      const PublishLog::Event& e = log.events[i];
      switch (e.step) {
        case PublishStep::kFlushed:
          EXPECT_FALSE(e.to_existed) << "a name before its bytes were flushed: " << e.to;
          flushed[e.from] = i;
          break;
        case PublishStep::kRenamed:
          EXPECT_EQ(flushed.count(e.from), 1u) << "renamed without a flush: " << e.from;
          // A rename counts for the shard directory and for the store's root, so both must be
          // flushed after it. Later renames overwrite the index, which leaves the last one for
          // each directory.
          last_rename[e.to.parent_path()] = last_rename[objects] = i;
          ++renames;
          break;
        case PublishStep::kDirectoryFlushed:
          EXPECT_EQ(dir_flushes.count(e.from), 0u) << "flushed twice: " << e.from;
          dir_flushes[e.from] = i;
          break;
      }
    }
    std::size_t written = 0;
    for (const StagedPart& p : result.parts) written += p.written ? 1 : 0;
    // One rename for each written part, so a part that was already there causes none.
    EXPECT_EQ(renames, written);
    // Equal sizes, together with the lookups below, mean that no directory is flushed without
    // having received a new name.
    EXPECT_EQ(dir_flushes.size(), last_rename.size());
    for (const auto& [dir, at] : last_rename) {
      ASSERT_EQ(dir_flushes.count(dir), 1u) << "never flushed: " << dir;
      // Event numbers give the order: if a directory's last rename is event 7, its flush must be
      // event 8 or later.
      EXPECT_GT(dir_flushes[dir], at) << "flushed before its last new name: " << dir;
    }
  }
}

// A disk slower than the hashing: every flush takes a while, so the reader
// is done long before the flushers are. A stop then comes between objects.
void slow_flush(PublishStep step, const fs::path&, const fs::path&) {
  if (step == PublishStep::kFlushed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct StopAtTheEnd : CallCheck {
  // A type of its own, so that the test accepts this stop and no other exception.
  struct Stop {};
  void check(std::uint64_t done, std::uint64_t total) override {
    // Fires once the progress reaches the total, which the test sets to the file's size; the
    // objects still waiting for their flush are then what the stop cuts off.
    if (done == total) throw Stop();
  }
};

class StagingStopTest : public ScratchDir {
 protected:
  void TearDown() override {
    // Also takes the slow observer off when a test ends early, so it cannot delay the tests that
    // follow.
    observe_publishing(nullptr);
    ScratchDir::TearDown();
  }
};

TEST_F(StagingStopTest, AStopWhileObjectsAreBeingFlushedKeepsAPrefixInFileOrder) {
  const std::string data = random_bytes(8 * kMiB, 4);
  spit(root_ / "blob.bin", data);
  const std::string input = (root_ / "blob.bin").string();
  // The same chunk sizes as the staging below, so these are the parts it would publish, in file
  // order.
  const auto parts = chunk_and_hash_file(input, 4096, 16384, 65536);
  // Enough flushes to still be under way at the stop: 200 of them at 2 ms add up to 400 ms, shared
  // among the flushing threads.
  ASSERT_GT(parts.size(), 200u);

  const fs::path objects = root_ / "objects";
  observe_publishing(slow_flush);
  StopAtTheEnd check;
  EXPECT_THROW(
      run_checked(&check, data.size(), 1, kUnknownPieces,
                  [&](const CallProgress& p) { return stage_cdc(input, objects.string(), 4096, 16384, 65536, p); }),
      StopAtTheEnd::Stop);
  observe_publishing(nullptr);

  std::set<std::string> published;
  for (const auto& e : fs::recursive_directory_iterator(objects)) {
    // Directory and file name joined give back the whole hash. A leftover temporary file would add
    // a name that is no hash and fail the comparison below.
    if (e.is_regular_file())
      published.insert(e.path().parent_path().filename().string() + e.path().filename().string());
  }
  EXPECT_LT(published.size(), parts.size()) << "the flushes were not stopped";
  std::set<std::string> prefix;
  // Collects hashes in file order until there are as many as were published; a set, because equal
  // chunks share one object. Had parts 0, 1 and 3 been published, this would hold 0, 1 and 2 and
  // the comparison would fail.
  for (std::size_t i = 0; i < parts.size() && prefix.size() < published.size(); ++i) prefix.insert(parts[i].hash);
  EXPECT_EQ(published, prefix);
}

// For either input, one cap is above its largest part and the other below some: 32 MiB and 1 MiB
// against layers of up to 2 MiB, 64 MiB and 100000 bytes against chunks of up to 1 MiB.
INSTANTIATE_TEST_SUITE_P(Calls, StagingPipelineTest,
                         ::testing::Values(PipelineCase{"safetensors_in_memory", false, 32 * kMiB},
                                           PipelineCase{"safetensors_large_layers_through_files", false, kMiB},
                                           PipelineCase{"cdc_in_memory", true, 64 * kMiB},
                                           PipelineCase{"cdc_spilling_above_a_small_cap", true, 100000}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvane
