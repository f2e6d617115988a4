// libFuzzer target: any bytes as a safetensors file must give a clean error
// or a header whose ranges all lie inside the file, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "safetensors/header_parser.h"

namespace {

int memory_file() {
  static const int fd = memfd_create("safetensors-fuzz", MFD_CLOEXEC);
  return fd;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  check(fd >= 0 && ::ftruncate(fd, 0) == 0);
  check(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const bool keep : {false, true}) {
    try {
      const orvane::SafetensorsHeader h = orvane::read_safetensors_header(path, keep);
      check(h.file_size == size && h.data_start == 8 + h.header_len && h.data_start <= size);
      // The whole header was parsed: within the length limit, no NUL anywhere.
      check(h.header_len <= 100000000 && std::memchr(data + 8, 0, h.header_len) == nullptr);
      // Only an object is a header (the parser skips a leading byte order mark).
      const char* text = reinterpret_cast<const char*>(data + 8);
      std::size_t first = h.header_len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
      while (first < h.header_len && std::strchr(" \t\r\n", text[first]) != nullptr) ++first;
      check(first < h.header_len && text[first] == '{');
      check(!h.layers.empty() && h.layers[0].name == "__header__" && h.layers[0].offset == 0 &&
            h.layers[0].size == h.data_start);
      std::uint64_t previous = 0;
      for (const auto& layer : h.layers) {
        check(layer.offset >= previous);
        check(layer.offset <= size && layer.size <= size - layer.offset);
        previous = layer.offset;
      }
      if (keep) {
        check(h.header_bytes.size() == h.data_start);
        check(std::memcmp(h.header_bytes.data(), data, h.header_bytes.size()) == 0);
      }
    } catch (const std::exception&) {
      // Refusing bad input with an error is the expected outcome.
    }
  }
  return 0;
}
