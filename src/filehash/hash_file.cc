#include "filehash/hash_file.h"

#include <memory>
#include <stdexcept>

#include "filehash/file_io.h"
#include "filehash/read_buffer.h"
#include "sha256/sha256.h"

namespace orvane {

std::string hash_file(const std::string& path_text) {
  const auto path = native_path(path_text);
  if (!path_exists(path)) throw std::runtime_error("File not found: " + path_text);
  InputFile file;
  if (!file.open(path)) throw std::runtime_error("Cannot open file: " + path_text);
  file.advise_sequential();

  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  for (;;) {
    const std::size_t n = file.read(buffer.get(), kReadChunk);
    if (n > 0) hasher.update(buffer.get(), n);
    if (n < kReadChunk) break;
  }
  // A failed read is not the end of the file: never report a digest of a prefix.
  if (file.error() != 0) throw std::runtime_error(read_error_message(path_text, file.error()));
  return hasher.final_hex();
}

}  // namespace orvane
