/*
 * Checks that freshening stored objects changes none of their modification times once the call has
 * been stopped. The test publishes objects, sets their times back a day, and runs the freshening
 * under a check that throws the first time it is consulted. The exception must come out of
 * run_checked, and the times must be as they were.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "io/call_progress.h"
#include "store/object_freshening.h"
#include "store/object_store.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Not derived from std::exception, so the expected throw cannot be confused with an ordinary
// library error.
struct Stop {};

class StopAtFirstCheck : public CallCheck {
 public:
  void check(std::uint64_t, std::uint64_t) override { throw Stop(); }
};

// Enough objects for the pool's workers to take part.
std::vector<StagedPart> published_parts(const fs::path& objects, std::size_t count) {
  std::vector<StagedPart> parts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string bytes = "object " + std::to_string(i);
    StagedPart part;
    part.hash = id_of(bytes);
    part.size = bytes.size();
    EXPECT_TRUE(publish_object(objects, part.hash, bytes.data(), bytes.size()));
    parts.push_back(part);
  }
  return parts;
}

TEST_F(ObjectStore, FresheningAnswersAStopBeforeTouchingAnObject) {
  const std::vector<StagedPart> parts = published_parts(objects_, 1000);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<fs::file_time_type> before;
  for (const StagedPart& p : parts) {
    fs::last_write_time(object_path(objects_, p.hash), old_time);
    // Read back rather than compared with old_time, since a file system may store times more
    // coarsely than the clock gives them.
    before.push_back(fs::last_write_time(object_path(objects_, p.hash)));
  }
  StopAtFirstCheck check;
  EXPECT_THROW(run_checked(&check, std::uint64_t{1} << 30, 1,
                           [&](const CallProgress& progress) {
                             progress.advance(std::uint64_t{64} << 20);  // wakes the check, which stops the call
                             while (!progress.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             // Reached only after the stop is visible, so the result does not
                             // depend on how fast the check runs.
                             freshen_objects(objects_, parts, progress);
                             return 0;
                           }),
               Stop);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(fs::last_write_time(object_path(objects_, parts[i].hash)), before[i]);
  }
}

}  // namespace
}  // namespace orvane
