// Items hashed in lanes where they lie in memory, in pieces of any length,
// give the digests of items read into the lanes' buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/lane_scheduler.h"
#include "sha256/sha256_multi.h"
#include "test_support.h"

namespace orvane {
namespace {

using testing_support::id_of;
using testing_support::pattern;

// Items in memory: viewed in pieces of at most `longest_view` bytes (0 views
// nothing), or read when `read_every` picks them.
class MemoryItems : public LaneItems {
 public:
  // data_ must be declared before digests_: members are initialised in declaration order, so
  // digests_ gets one slot per item from the vector already moved in, not from the emptied
  // parameter.
  MemoryItems(std::vector<std::string> data, std::size_t longest_view, std::size_t read_every)
      : data_(std::move(data)), digests_(data_.size()), longest_view_(longest_view), read_every_(read_every) {}

  std::size_t count() const override { return data_.size(); }
  std::uint64_t size(std::size_t item) const override { return data_[item].size(); }
  bool open(unsigned lane, std::size_t item) override {
    item_[lane] = item;
    return true;
  }
  bool read(unsigned lane, std::uint8_t* to, std::size_t length, std::uint64_t offset) override {
    ++reads_;
    std::memcpy(to, data_[item_[lane]].data() + offset, length);
    return true;
  }
  // Returning 0 offers no view, so the item's bytes have to come through read() instead. With
  // longest_view 65536 and read_every 3, items 0, 3, 6 and 9 are read and the others are viewed in
  // pieces of up to 65536 bytes.
  std::size_t view(unsigned lane, const std::uint8_t** at, std::size_t length, std::uint64_t offset) override {
    const std::size_t item = item_[lane];
    if (longest_view_ == 0 || (read_every_ != 0 && item % read_every_ == 0)) return 0;
    *at = reinterpret_cast<const std::uint8_t*>(data_[item].data()) + offset;
    // May be less than the length asked for, so the caller has to come back with a later offset
    // for the rest. The pointer stays good because data_ is not changed after construction.
    return std::min(length, longest_view_);
  }
  // Stored by item index, so the order in which lanes finish does not matter.
  void hashed(unsigned, std::size_t item, std::string&& hex) override { digests_[item] = std::move(hex); }
  bool cut_short(std::size_t) override { return false; }

  const std::vector<std::string>& data() const { return data_; }
  const std::vector<std::string>& digests() const { return digests_; }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> data_;
  std::vector<std::string> digests_;
  // The item each lane is working on: open() sets it, and read() and view() look it up, so a lane
  // must be opened before either is called.
  std::size_t item_[kMaxLanes] = {};
  const std::size_t longest_view_;
  const std::size_t read_every_;
  int reads_ = 0;
};

std::vector<std::string> items_of_many_sizes() {
  std::vector<std::string> data;
  // 55 bytes is the longest message whose SHA-256 padding still fits one 64-byte block (55 + 1 +
  // 8); 64 and 65 fill a block and run just past it.
  for (const std::size_t size : {0, 1, 55, 64, 65, 4096, 100000, 1 << 20, (1 << 20) + 3, 3 << 20}) {
    data.push_back(pattern(size, static_cast<unsigned>(data.size())));
  }
  return data;
}

struct ViewCase {
  const char* name;
  std::size_t longest_view;
  std::size_t read_every;
};

class LaneViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(LaneViews, GiveTheDigestsOfTheBytes) {
  MemoryItems items(items_of_many_sizes(), GetParam().longest_view, GetParam().read_every);
  const BatchStop never(std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0}), 0);
  ASSERT_TRUE(hash_in_lanes(items, never, CallProgress()));
  for (std::size_t i = 0; i < items.data().size(); ++i) {
    EXPECT_EQ(items.digests()[i], id_of(items.data()[i])) << "item " << i;
  }
  // Where each item can be viewed, none may fall back to reading, and that includes the empty
  // item, for which view() also returns 0.
  if (GetParam().read_every == 0 && GetParam().longest_view != 0) EXPECT_EQ(items.reads(), 0);
}

// Pieces of 7 bytes do not divide a 64-byte block, so blocks must be put together across pieces,
// while 4096 is exactly 64 blocks.
INSTANTIATE_TEST_SUITE_P(All, LaneViews,
                         ::testing::Values(ViewCase{"read", 0, 0}, ViewCase{"viewed_whole", ~std::size_t{0}, 0},
                                           ViewCase{"viewed_bytewise_pieces", 7, 0},
                                           ViewCase{"viewed_in_pages", 4096, 0},
                                           ViewCase{"some_read_some_viewed", 65536, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
