// DirectWriter failures: a write past the file-size limit fails with EFBIG
// whether it is a whole buffer written past the cache or the last partial
// block written through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "io/direct_writer.h"
#include "io/platform.h"
#include "posix_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::size_t kAlign = os::kDirectWriteAlign;

struct LimitCase {
  const char* name;
  std::size_t size;
  rlim_t limit;
};

class DirectWriterLimit : public ScratchDir, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DirectWriterLimit, AWritePastTheFileSizeLimitFailsWithEfbig) {
  const LimitCase& c = GetParam();
  const fs::path p = root_ / "limited";
  const std::string message = message_from_child([&] {
    limit_file_size(c.limit);
    const os::Handle h = os::create_exclusive(p, false);
    if (h == os::kNoHandle) throw std::runtime_error("create");
    const std::string bytes = pattern(c.size);
    DirectWriter writer(4 * kAlign);
    writer.begin(h);
    const bool ok = writer.write(bytes.data(), bytes.size()) && writer.finish();
    const int err = errno;
    os::close(h);
    if (ok) throw std::runtime_error("written");
    if (err != EFBIG) throw std::runtime_error(std::strerror(err));
  });
  EXPECT_EQ(message, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectWriterLimit,
    ::testing::Values(LimitCase{"in_a_whole_buffer", 12 * kAlign, 6 * kAlign},
                      LimitCase{"in_the_last_partial_block", 8 * kAlign + 100, 8 * kAlign + 10}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
