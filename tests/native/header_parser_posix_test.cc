// The header parser against a file changed while it is being read.
#include <gtest/gtest.h>

#include <string>

#include "posix_test_support.h"
#include "safetensors/header_parser.h"
#include "safetensors_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;
using HeaderParser = ScratchDir;

// The file shrinks after its size was queried, before the reads.
TEST_F(HeaderParser, FileCutShortBetweenSizeQueryAndReads) {
  const std::string json = header_json({{"a", 0, 4}});
  const std::string bytes = safetensors_bytes(json, pattern(4));
  const fs::path file = root_ / "shrinking.safetensors";
  struct Case {
    std::uint64_t cut;
    std::string message;
  };
  for (const Case& c :
       {Case{5, "Failed to read header size"}, Case{8 + json.size() / 2, "Failed to read JSON header"}}) {
    spit(file, bytes);
    OpenGate gate(file, false, [&](int) {
      fs::resize_file(file, c.cut);
      return true;
    });
    REQUIRE_GATE(gate);
    expect_runtime_error([&] { read_safetensors_header(file.string(), false); }, c.message);
    EXPECT_EQ(gate.opens(), 1);
  }
}

}  // namespace
}  // namespace orvane
