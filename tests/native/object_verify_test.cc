#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os/os_error.h"
#include "store/object_store.h"
#include "store/object_verify.h"
#include "test_support.h"

// A file where a directory of the path should be fails an open with ENOTDIR
// on POSIX; Windows reports such a path as not found.
#ifndef _WIN32

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class VerifyStore : public ScratchDir {};

// Two objects that cannot be opened, the later in list order failing first
// (the earlier one waits behind others for a lane): the call still raises
// the earlier one's failure, once every task has ended. Each is alone in its
// shard, whose directory becomes a file after the walk (ENOTDIR).
TEST_F(VerifyStore, EarliestFailureInListOrderIsRaised) {
  const fs::path objects = root_ / "objects";
  constexpr std::size_t kObjects = 32;
  for (unsigned i = 0; i < kObjects; ++i) {
    const std::string bytes = pattern(256 * 1024, i);
    ASSERT_TRUE(publish_object(objects, id_of(bytes), bytes.data(), bytes.size()));
  }
  StoreListing listing = list_store(objects.string());
  ASSERT_EQ(listing.objects.size(), kObjects);
  std::map<std::string, int> per_shard;
  for (const ListedObject& o : listing.objects) ++per_shard[o.id.substr(0, 2)];
  std::vector<std::string> blocked;
  for (std::size_t i = 3; i < kObjects && blocked.size() < 2; ++i) {
    const std::string& id = listing.objects[i].id;
    if (per_shard[id.substr(0, 2)] != 1) continue;
    const fs::path path = object_path(objects, id);
    fs::remove_all(path.parent_path());
    spit(path.parent_path(), "no longer a directory");
    blocked.push_back(path.string());
  }
  ASSERT_EQ(blocked.size(), 2u) << "too few objects alone in their shard";
  try {
    verify_listed(objects.string(), std::move(listing), CallProgress());
    FAIL() << "no failure";
  } catch (const OsError& e) {
    EXPECT_EQ(e.path(), blocked[0]);
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file: " + blocked[0] + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace orvane

#endif
