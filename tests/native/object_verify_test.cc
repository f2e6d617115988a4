#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/os_error.h"
#include "store/object_store.h"
#include "store/object_verify.h"
#include "test_support.h"

// Symbolic links to themselves need no privilege here only.
#ifndef _WIN32

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class VerifyStore : public ScratchDir {};

// Two objects that cannot be opened, the later in list order failing first
// (the earlier one waits behind others for a lane): the call still raises
// the earlier one's failure, once every task has ended.
TEST_F(VerifyStore, EarliestFailureInListOrderIsRaised) {
  const fs::path objects = root_ / "objects";
  constexpr std::size_t kObjects = 32;
  for (unsigned i = 0; i < kObjects; ++i) {
    const std::string bytes = pattern(256 * 1024, i);
    ASSERT_TRUE(publish_object(objects, id_of(bytes), bytes.data(), bytes.size()));
  }
  StoreListing listing = list_store(objects.string());
  ASSERT_EQ(listing.objects.size(), kObjects);
  std::vector<std::string> looped;
  for (const std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    const fs::path path = object_path(objects, listing.objects[i].id);
    fs::remove(path);
    fs::create_symlink(path.filename(), path);
    looped.push_back(path.string());
  }
  try {
    verify_listed(objects.string(), std::move(listing), CallProgress());
    FAIL() << "no failure";
  } catch (const OsError& e) {
    EXPECT_EQ(e.path(), looped[0]);
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file: " + looped[0] + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace orvane

#endif
