#include "filehash/hash_file.h"

#include <stdexcept>

#include "io/call_progress.h"
#include "io/file_io.h"
#include "io/read_ahead.h"
#include "sha256/sha256.h"

namespace orvane {

std::string hash_file(const std::string& path_text, const CallProgress& progress) {
  InputFile file = open_input(path_text);
  file.advise_sequential();
  file.stop_with(progress);

  Sha256 hasher;
  ReadAhead reader(file, kReadChunk);
  for (;;) {
    const ReadAhead::Block block = reader.next();
    if (block.length > 0) hasher.update(block.data, block.length);
    progress.advance(block.length);
    if (block.length < kReadChunk) break;
  }
  // A failed read is not the end of the file: never report a digest of a prefix.
  if (reader.error() != 0) throw read_error(path_text, reader.error());
  return hasher.final_hex();
}

}  // namespace orvane
