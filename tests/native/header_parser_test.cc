/*
 * Tests reading the header of a safetensors file: an 8-byte length, that many bytes of JSON, then
 * the tensor data. One group writes small files and checks the layers, the kept header bytes and
 * the exact errors of read_safetensors_header. The other passes JSON text straight to the
 * streaming parse_header_layers and compares the result with a parse that builds the whole tree,
 * first on chosen texts and then on random ones. Both sides are reduced to one string by
 * outcome(), so layers and failures are compared alike.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "header_dom_oracle.h"
#include "os/full_message_error.h"
#include "safetensors/header_parser.h"
#include "safetensors_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;
using namespace std::string_literals;
using HeaderParser = ScratchDir;

TEST_F(HeaderParser, KeptHeaderIsTheFileImageAndTheStreamStandsAtTheData) {
  // "b" comes first in the text but second in the data, so the expected order shows sorting by
  // offset. The three trailing spaces belong to the header: they count in its length and push the
  // data back.
  const std::string json = header_json({{"b", 10, 30}, {"a", 0, 10}}) + "   ";
  const std::string data = pattern(40);
  const std::string bytes = safetensors_bytes(json, data);
  const fs::path file = root_ / "m.safetensors";
  spit(file, bytes);

  SafetensorsHeader kept = read_safetensors_header(file.string(), true);
  const std::uint64_t d = 8 + json.size();
  EXPECT_EQ(kept.file_size, bytes.size());
  EXPECT_EQ(kept.header_len, json.size());
  EXPECT_EQ(kept.data_start, d);
  // The kept bytes begin with the 8-byte length field, so they equal the first d bytes of the
  // file.
  EXPECT_EQ(std::string(kept.header_bytes.begin(), kept.header_bytes.end()), bytes.substr(0, d));
  ASSERT_TRUE(kept.stream.is_open());
  char next[3];
  ASSERT_EQ(kept.stream.read_at(next, 3, d), 3u);
  EXPECT_EQ(std::string(next, 3), data.substr(0, 3));
  // The header is reported as a layer of its own covering [0, d), ahead of the tensors.
  ASSERT_EQ(kept.layers.size(), 3u);
  EXPECT_EQ(kept.layers[0].name, "__header__");
  EXPECT_EQ(kept.layers[0].offset, 0u);
  EXPECT_EQ(kept.layers[0].size, d);
  EXPECT_EQ(kept.layers[1].name, "a");
  EXPECT_EQ(kept.layers[1].offset, d);
  EXPECT_EQ(kept.layers[2].name, "b");
  // data_offsets count from the start of the data, layers from the start of the file: 10 becomes d
  // + 10, and the size is 30 - 10 = 20.
  EXPECT_EQ(kept.layers[2].offset, d + 10);
  EXPECT_EQ(kept.layers[2].size, 20u);

  // Without keeping, the layers are the same but neither the bytes nor an open stream is handed
  // out.
  SafetensorsHeader plain = read_safetensors_header(file.string(), false);
  EXPECT_FALSE(plain.stream.is_open());
  EXPECT_TRUE(plain.header_bytes.empty());
  EXPECT_EQ(plain.layers.size(), 3u);
}

TEST_F(HeaderParser, EmptyLayersSortBeforeALayerStartingAtTheSameOffset) {
  // What the safetensors package itself writes for a zero-size tensor.
  const std::string json = header_json({{"a_full", 0, 8}, {"z_empty", 0, 0}, {"m_empty", 8, 8}, {"n", 8, 9}});
  const fs::path file = root_ / "m.safetensors";
  spit(file, safetensors_bytes(json, pattern(9)));
  const auto layers = read_safetensors_header(file.string(), false).layers;
  std::vector<std::string> names;
  for (const auto& l : layers) names.push_back(l.name);
  // z_empty [0,0) has to come before a_full [0,8) although both its name and its place in the text
  // would put it later. The same holds for the empty range at 8, which precedes n at [8,9).
  EXPECT_EQ(names, (std::vector<std::string>{"__header__", "z_empty", "a_full", "m_empty", "n"}));
}

// The header is untrusted: nesting this deep must neither crash the parser
// nor the destruction of what it built.
TEST_F(HeaderParser, HundredThousandLevelsOfNestingGiveTheRightLayers) {
  constexpr int kDepth = 100000;
  // Arrays and objects are separate paths through a JSON parser, so both are nested.
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"k\":", "}"}}) {
    std::string deep;
    for (int i = 0; i < kDepth; ++i) deep += open;
    deep += "1";
    for (int i = 0; i < kDepth; ++i) deep += close;
    // The deep value stands once under __metadata__, which gives no layer, and once beside
    // data_offsets in a real layer. Both have to be passed over without losing the "w" that
    // follows.
    const std::string json = "{\"__metadata__\":{\"x\":" + deep + "},\"deep\":{\"data_offsets\":[0,2],\"n\":" + deep +
                             "},\"w\":{\"data_offsets\":[2,4]}}";
    const fs::path file = root_ / "deep.safetensors";
    spit(file, safetensors_bytes(json, pattern(4)));
    const auto layers = read_safetensors_header(file.string(), false).layers;
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[1].name, "deep");
    EXPECT_EQ(layers[2].name, "w");

    // Broken right at the bottom: the library's parse error, no crash.
    const std::string broken = "{\"a\":" + deep.substr(0, deep.size() / 2) + "x}";
    // Half of the array text is exactly its 100000 opening brackets. Half of the object text,
    // 300000 of 600001 characters, is 60000 openings of five characters each. In both the x stands
    // where a value must begin, with none of those levels closed.
    spit(file, safetensors_bytes(broken, ""));
    EXPECT_THROW(read_safetensors_header(file.string(), false), nlohmann::json::parse_error);
  }
}

TEST_F(HeaderParser, FloatOffsetsTruncateAndWrapWithoutUndefinedCasts) {
  // A float is truncated toward zero and wraps modulo 2^64 like a negative
  // integer does; the library's plain cast is undefined outside [0, 2^64).
  struct Case {
    const char* offsets;
    std::uint64_t size;  // of the layer, or 0 with an error
    const char* error;
  };
  // [2.9,7.1] becomes 2 to 7, size 5, and -0.5 becomes 0. -1e300 is a multiple of 2^64 and wraps
  // to 0, so with 2.5 cut to 2 the size is 2. -2.5 becomes -2 and wraps to 2^64 - 2, far above the
  // end 3. Positive numbers do not wrap: 1e300 would otherwise be 0 and make [0,3] valid.
  const Case cases[] = {
      {"[2.9,7.1]", 5, nullptr},
      {"[-0.5,1]", 1, nullptr},
      {"[1e300,3]", 0, "Invalid data_offsets (end < start) for layer 't' in "},  // 1e300 lies past 2^64
      {"[-1e300,2.5]", 2, nullptr},
      {"[-2.5,3]", 0, "Invalid data_offsets (end < start) for layer 't' in "},  // start 2^64 - 2
      {"[-2,3]", 0, "Invalid data_offsets (end < start) for layer 't' in "},
      {"[18446744073709551615,3]", 0, "Invalid data_offsets (end < start) for layer 't' in "},
      {"[0,1.8446744073709556e19]", 0, "Layer 't' data_offsets exceed file size in "},  // 2^64 + 4096
  };
  const fs::path file = root_ / "f.safetensors";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsets);
    spit(file, safetensors_bytes(std::string("{\"t\":{\"data_offsets\":") + c.offsets + "}}", pattern(16)));
    if (c.error != nullptr) {
      // The expected text ends with the path, so the table holds only the part before it.
      expect_runtime_error([&] { read_safetensors_header(file.string(), false); }, c.error + file.string());
      continue;
    }
    const auto layers = read_safetensors_header(file.string(), false).layers;
    // The header's own layer and "t".
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[1].size, c.size);
  }
}

TEST_F(HeaderParser, NumbersOf2To64OrMoreLieBeyondTheFileInsteadOfWrapping) {
  struct Case {
    const char* offsets;
    const char* error;  // nullptr: accepted
  };
  // Wrapped, the first pair would read as 0 to 3 and pass as a valid layer. Order still counts
  // past 2^64: 1e20 against 2^64 is an end before its start, not merely a range beyond the file.
  // The last case is an empty range at the very end of the 16 data bytes, with one integer and one
  // float that must compare equal.
  const Case cases[] = {
      {"[18446744073709551616,18446744073709551619]", "Layer 't' data_offsets exceed file size in "},
      {"[1.8446744073709552e19,1.8446744073709552e19]", "Layer 't' data_offsets exceed file size in "},
      {"[0,18446744073709551616]", "Layer 't' data_offsets exceed file size in "},
      {"[0,1e308]", "Layer 't' data_offsets exceed file size in "},
      {"[18446744073709551616,0]", "Invalid data_offsets (end < start) for layer 't' in "},
      {"[1e20,1.8446744073709552e19]", "Invalid data_offsets (end < start) for layer 't' in "},
      {"[18446744073709551615,18446744073709551616]", "Layer 't' data_offsets exceed file size in "},
      {"[1.8446744073709550e19,16]", "Invalid data_offsets (end < start) for layer 't' in "},  // 2^64 - 2048
      {"[16,16.0]", nullptr},
  };
  const fs::path file = root_ / "f.safetensors";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsets);
    spit(file, safetensors_bytes(std::string("{\"t\":{\"data_offsets\":") + c.offsets + "}}", pattern(16)));
    if (c.error == nullptr) {
      // Accepted means the header's layer and an empty "t", which is listed although it has no
      // bytes.
      EXPECT_EQ(read_safetensors_header(file.string(), false).layers.size(), 2u);
    } else {
      expect_runtime_error([&] { read_safetensors_header(file.string(), false); }, c.error + file.string());
    }
  }
}

// A length of 100000000 is still read and 100000001 is refused. Where a length breaks both rules
// the file size decides the message: 100000002 needs a file of 100000010 bytes, the file has one
// fewer, and the error is about exceeding the file.
TEST_F(HeaderParser, HeaderLengthAboveTheLimitIsRefusedAfterTheFileSizeCheck) {
  struct Case {
    std::uint64_t length;
    std::uint64_t file_size;
    std::string error;  // empty: read and parsed
  };
  const fs::path file = root_ / "sparse.safetensors";
  const Case cases[] = {
      {100000001, 100000009, "Safetensors header too large (100000001 bytes): " + file.string()},
      {std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 8,
       "Safetensors header too large (1099511627776 bytes): " + file.string()},
      {100000002, 100000009, "Invalid safetensors header size (exceeds file): " + file.string()},
      {100000000, 100000008, ""},
  };
  std::vector<std::uint64_t> not_made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Only the length field and two bytes of JSON are written; the resize below supplies the rest
    // of the claimed size.
    spit(file, le64(c.length) + "{}");
    std::error_code ec;
    fs::resize_file(file, c.file_size, ec);  // sparse: NUL bytes follow "{}"
    // A file system that cannot hold the size says nothing about the parser, so the case is set
    // aside and the others still run.
    if (ec == std::errc::file_too_large) {
      not_made.push_back(c.file_size);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    if (!c.error.empty()) {
      expect_runtime_error([&] { read_safetensors_header(file.string(), true); }, c.error);
    } else {
      // The header at the limit is read and reaches the parser, which objects to the NUL bytes
      // after "{}". A parse error is thus the proof that the length was accepted.
      EXPECT_THROW(read_safetensors_header(file.string(), true), nlohmann::json::parse_error);
    }
  }
  // mingw-w64's ftruncate64 refuses to grow a file past the disk's free
  // space, sparse or not.
  if (!not_made.empty()) {
    // Reported only at the end, when the cases whose files could be made have run.
    GTEST_SKIP() << "a file of " << not_made.front() << " bytes cannot be made here: larger than the free space";
  }
}

TEST_F(HeaderParser, NulAfterTheValueIsTrailingGarbage) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {"{}\0garbage"s,
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid "
       "literal; last read: '{}<U+0000>'; expected end of input"},
      {"{\"a\":{\"data_offsets\":[0,1]}}\n \0{\"b\":1}"s,
       "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while parsing value - invalid "
       "literal; last read: '1]}}<U+000A> <U+0000>'; expected end of input"},
  };
  const fs::path file = root_ / "f.safetensors";
  for (const Case& c : cases) {
    spit(file, safetensors_bytes(c.json, "x"));
    // Keeping the header must not change how the text is judged.
    for (const bool keep : {false, true}) {
      try {
        read_safetensors_header(file.string(), keep);
        ADD_FAILURE() << "accepted";
      } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        // The library counts bytes from 1: in the first case the NUL is at index 2 and is reported
        // as byte 3.
        EXPECT_EQ(e.byte, c.json.find('\0') + 1);
      }
    }
  }
  // The kept header is still the exact file image: the NUL was put back.
  spit(file, safetensors_bytes("{}\0"s, ""));
  EXPECT_THROW(read_safetensors_header(file.string(), true), nlohmann::json::parse_error);
  // The read ended in an exception and returned no header, so what is compared here is the file on
  // disk.
  EXPECT_EQ(slurp(file), safetensors_bytes("{}\0"s, ""));
}

TEST_F(HeaderParser, NulInALayerNameStaysInTheMessage) {
  const fs::path file = root_ / "f.safetensors";
  // The JSON escape puts a real NUL into the layer's name, and the end 9 lies one past the 8 data
  // bytes to bring that name into an error.
  spit(file, safetensors_bytes("{\"a\\u0000b\":{\"data_offsets\":[0,9]}}", pattern(8)));
  try {
    read_safetensors_header(file.string(), false);
    ADD_FAILURE() << "accepted";
  } catch (const FullMessageError& e) {
    // message() carries the whole text, path included, while what() is a C string and ends at the
    // NUL inside the name.
    EXPECT_EQ(e.message(), "Layer 'a\0b' data_offsets exceed file size in "s + file.string());
    EXPECT_STREQ(e.what(), "Layer 'a");
  }
}

TEST_F(HeaderParser, JsonThatIsNoHeaderIsRefusedNamingTheFile) {
  const fs::path file = root_ / "f.safetensors";
  const std::string not_object = "Safetensors header is not a JSON object: " + file.string();
  const std::string not_two = "Invalid data_offsets (not 2 elements) for layer 'w' in " + file.string();
  struct Case {
    std::string json;
    std::string message;
  };
  // Four whole JSON values that are not objects, then data_offsets without exactly two elements,
  // null among them. In the case with "a" and "w" the first layer is valid, so the error has to
  // name the second.
  const Case cases[] = {
      {"[{\"data_offsets\":[0,1]}]", not_object},
      {"\"hello\"", not_object},
      {"12", not_object},
      {"null", not_object},
      {"{\"w\":{\"data_offsets\":[0,1,2]}}", not_two},
      {"{\"a\":{\"data_offsets\":[0,1]},\"w\":{\"data_offsets\":[1]}}", not_two},
      {"{\"w\":{\"data_offsets\":[]}}", not_two},
      {"{\"w\":{\"data_offsets\":null}}", not_two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    spit(file, safetensors_bytes(c.json, pattern(8)));
    for (const bool keep : {false, true})
      expect_runtime_error([&] { read_safetensors_header(file.string(), keep); }, c.message);
  }
}

// The layers, or the failure with its type, as one comparable text.
template <class Parse>
std::string outcome(Parse&& parse) {
  // FullMessageError is caught first and read through message(), since what() would cut a name at
  // a NUL and hide a difference after it. The other handlers add the dynamic type, so two errors
  // with equal text but different types do not match. Exceptions outside these three kinds pass
  // through and fail the test.
  try {
    std::string out;
    for (const LayerRange& l : parse()) {
      out += l.name + "@" + std::to_string(l.offset) + "+" + std::to_string(l.size) + ";";
    }
    return out;
  } catch (const FullMessageError& e) {
    return "FullMessageError: " + e.message();
  } catch (const nlohmann::json::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (const std::runtime_error& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// The streaming parse against a whole tree of the same text.
void expect_same_as_tree(const std::string& json, std::uint64_t file_size) {
  const std::string path = "m.safetensors";
  // The streaming parser gets a copy it can write to, while the tree parse gets the untouched
  // original. The last check of this function requires the copy to hold the same bytes afterwards,
  // also when the parse failed.
  std::string text = json;
  const std::string streamed = outcome([&] { return parse_header_layers(text.data(), text.size(), file_size, path); });
  EXPECT_EQ(streamed, outcome([&] { return dom_header_layers(json, file_size, path); })) << json;
  EXPECT_EQ(text, json);
}

TEST(HeaderParserStreaming, TrickyHeadersGiveWhatTheTreeGives) {
  // A faulty range cannot be reported as soon as it is read. A later entry with the same key may
  // replace it, a key that sorts earlier may have an error of its own, and the text may still turn
  // out to be broken: in {"a":{"data_offsets":[9,4]},} the stray comma decides, not the reversed
  // range.
  const std::string cases[] = {
      "{}",
      "{\"b\":{\"data_offsets\":[4,8]},\"a\":{\"data_offsets\":[0,4]},\"c\":{\"data_offsets\":[8,8]}}",
      // Of a repeated key the last value counts, whatever it is.
      "{\"a\":{\"data_offsets\":[0,4]},\"a\":{\"data_offsets\":[4,8]}}",
      "{\"a\":{\"data_offsets\":[0,4]},\"a\":5}",
      "{\"a\":{\"data_offsets\":[0,4]},\"a\":{\"dtype\":\"U8\"}}",
      "{\"a\":{\"data_offsets\":[0,4]},\"a\":[0,4]}",
      "{\"a\":7,\"a\":{\"data_offsets\":[0,4]}}",
      "{\"a\":{\"data_offsets\":[9,4]},\"a\":{\"data_offsets\":[0,4]}}",
      "{\"a\":{\"data_offsets\":[0,4]},\"a\":{\"data_offsets\":[9,4]}}",
      "{\"a\":{\"data_offsets\":[0,4],\"data_offsets\":[1]}}",
      "{\"a\":{\"data_offsets\":[1],\"data_offsets\":[0,4]}}",
      "{\"a\":{\"data_offsets\":[0,4],\"x\":{\"data_offsets\":[1]}}}",
      // Errors in key order, not in the order of the text.
      "{\"b\":{\"data_offsets\":[9,4]},\"a\":{\"data_offsets\":[0,99]}}",
      "{\"b\":{\"data_offsets\":[0,1,2]},\"a\":{\"data_offsets\":[\"x\",1]}}",
      "{\"__metadata__\":{\"data_offsets\":[0,99]},\"__metadata__\":5,\"__header__\":{\"data_offsets\":[0,0]}}",
      "{\"x\":{\"data_offsets\":[0,4]},\"x\":{\"data_offsets\":[0,4]},\"\":{\"data_offsets\":[4,4]}}",
      // Each element type and shape of data_offsets.
      "{\"a\":{\"data_offsets\":null}}",
      "{\"a\":{\"data_offsets\":\"ab\"}}",
      "{\"a\":{\"data_offsets\":true}}",
      "{\"a\":{\"data_offsets\":{}}}",
      "{\"a\":{\"data_offsets\":{\"x\":1,\"y\":2}}}",
      "{\"a\":{\"data_offsets\":{\"x\":1,\"x\":2}}}",
      "{\"a\":{\"data_offsets\":{\"x\":1,\"x\":2,\"y\":3}}}",
      "{\"a\":{\"data_offsets\":[0,\"4\"]}}",
      "{\"a\":{\"data_offsets\":[true,4]}}",
      "{\"a\":{\"data_offsets\":[null,4]}}",
      "{\"a\":{\"data_offsets\":[0,[4]]}}",
      "{\"a\":{\"data_offsets\":[{},4]}}",
      "{\"a\":{\"data_offsets\":[-1,4]}}",
      "{\"a\":{\"data_offsets\":[2.9,7.1]}}",
      "{\"a\":{\"data_offsets\":[0,18446744073709551616]}}",
      "{\"a\":{\"data_offsets\":[[0,1],[2,3]]}}",
      // Not an object at the top, after a whole parse.
      "[{\"data_offsets\":[0,4]}]",
      "\"hello\"",
      "null",
      "[1,{\"a\":{\"data_offsets\":[0,1,2]}}]",
      // The library's parse errors, whatever came before them.
      "",
      "{\"a\":{\"data_offsets\":[9,4]},}",
      "{\"a\":{\"data_offsets\":[0,4]}} {}",
      "{\"a\":1e999}",
      "{\"a\":{\"data_offsets\":[0,4]}} // note",
      "\xEF\xBB\xBF{\"a\":{\"data_offsets\":[0,4]}}",
      "{\"\xff\":1}",
      "[[[[[[[[[[1]]]]]]]]]",
  };
  for (const std::string& json : cases) {
    // Three sizes of the data part put the same ranges on both sides of the limit: [0,4] exceeds
    // the file with 0 data bytes and fits with 4, while [4,8] needs 8.
    for (const std::uint64_t data : {0, 4, 8}) expect_same_as_tree(json, 8 + json.size() + data);
  }
}

// Random headers built from few names, so that keys repeat, and from every
// shape a member and its data_offsets can take.
TEST(HeaderParserStreaming, RandomHeadersGiveWhatTheTreeGives) {
  // A fixed seed, so a failing header comes up again on the next run. Adding or moving a draw
  // changes the headers that follow it.
  std::mt19937_64 random(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Already quoted JSON. Nine names for up to five members make repeats common, and the two
  // reserved names, data_offsets as a layer name, the empty name and an escaped NUL come up among
  // them.
  const char* names[] = {
      "\"a\"", "\"b\"",         "\"c\"",       "\"__metadata__\"", "\"__header__\"", "\"data_offsets\"",
      "\"\"",  "\"a\\u0000b\"", "\"\xC3\xA9\""};
  const char* numbers[] = {
      "0",    "3",    "8",    "12",   "40",    "-1", "2.9", "7.5", "18446744073709551615", "18446744073709551616",
      "1e20", "-2.5", "true", "null", "\"4\"", "[]", "{}"};
  // A third of the results are plain pairs, some with the end before the start. The rest mix
  // element types, vary the length from 0 to 3, or put a scalar or an object in place of the
  // array. Object keys come from three names, so {"a":1,"a":1} can occur, which has one element
  // once repeats are merged.
  auto offsets = [&] {
    switch (pick(6)) {
      case 0:
      case 1:
        return "[" + std::to_string(pick(12)) + "," + std::to_string(pick(20)) + "]";
      case 2:
        return std::string("[") + numbers[pick(std::size(numbers))] + "," + numbers[pick(std::size(numbers))] + "]";
      case 3: {
        std::string a = "[";
        for (std::size_t i = 0, n = pick(4); i < n; ++i) a += (i ? "," : "") + std::to_string(pick(9));
        return a + "]";
      }
      case 4:
        return std::string(numbers[pick(std::size(numbers))]);
      default: {
        std::string o = "{";
        for (std::size_t i = 0, n = pick(4); i < n; ++i) o += std::string(i ? "," : "") + names[pick(3)] + ":1";
        return o + "}";
      }
    }
  };
  auto member = [&] {
    switch (pick(5)) {
      case 0:
        return std::string(numbers[pick(std::size(numbers))]);
      case 1:
        return "[" + offsets() + "]";
      default: {
        std::string o = "{";
        for (std::size_t i = 0, n = pick(4); i < n; ++i) {
          if (i) o += ",";
          // Two times in three the layer gets a data_offsets of its own, possibly several.
          // Otherwise a pair sits one level deeper under some name and must not be taken for the
          // layer's, unless that name is itself data_offsets and the object becomes its value.
          o += pick(3) ? std::string("\"data_offsets\":") + offsets()
                       : std::string(names[pick(std::size(names))]) + ":{\"data_offsets\":[0,1]}";
        }
        return o + "}";
      }
    }
  };
  for (int round = 0; round < 20000; ++round) {
    std::string json = "{";
    for (std::size_t i = 0, n = pick(6); i < n; ++i) {
      json += std::string(i ? "," : "") + names[pick(std::size(names))] + ":" + member();
    }
    json += "}";
    // One header in ten becomes an array, which is refused for not being an object, but only if
    // the text parses to its end.
    if (pick(10) == 0) json = "[" + json + "]";
    if (pick(20) == 0) json.resize(pick(json.size() + 1));  // cut anywhere: a parse error, or not
    // Up to 23 data bytes against plain pairs that end at 19 at most, so ranges fall both inside
    // and beyond the file.
    expect_same_as_tree(json, 8 + json.size() + pick(24));
    // The comparisons are non-fatal, so the loop stops itself after the first header that differs
    // instead of reporting thousands.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace orvane
