#include "filehash/hash_and_copy.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "io/file_io.h"
#include "io/read_ahead.h"
#include "os/platform.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

// A failure of the destination, with the errno of the call that failed.
[[noreturn]] void destination_failed(const char* what, const std::string& dest_text) {
  const int err = errno;
  throw OsError(what + dest_text, err, dest_text);
}

// Writes say why they failed, as every other write failure does.
[[noreturn]] void write_failed(const std::string& dest_text) {
  const int err = errno;
  throw_os_error("Failed writing to " + dest_text, err, dest_text);
}

}  // namespace

std::string hash_and_copy(const std::string& src_text, const std::string& dest_text, const CallProgress& progress) {
  const auto dest = native_path(dest_text);
  InputFile in = open_input(src_text);
  in.advise_sequential();
  in.stop_with(progress);

  // Truncating the destination would empty the source if both are one file
  // (the same path, a hard link, a symlink). Checked before the open, and
  // again on the opened file, which is truncated only after that.
  const os::FileInfo& src_stat = in.info();
  os::FileInfo dest_stat;
  if (os::stat_path(dest, dest_stat) && os::same_file(src_stat, dest_stat)) {
    throw std::runtime_error("Source and destination are the same file: " + dest_text);
  }
  OutputFile out(os::open_write(dest));
  if (!out.is_open()) destination_failed("Cannot open destination for write: ", dest_text);
  if (!out.file().file_info(dest_stat)) destination_failed("Cannot open destination for write: ", dest_text);
  if (os::same_file(src_stat, dest_stat)) {
    throw std::runtime_error("Source and destination are the same file: " + dest_text);
  }
  // Only regular files: a device such as /dev/null cannot be truncated.
  if (dest_stat.regular && !out.file().truncate_to_zero()) {
    destination_failed("Cannot open destination for write: ", dest_text);
  }

  Sha256 hasher;
  {
    ReadAhead reader(in, kReadChunk);
    for (;;) {
      const ReadAhead::Block block = reader.next();
      if (block.length > 0) {
        hasher.update(block.data, block.length);
        if (!out.write_all(block.data, block.length)) write_failed(dest_text);
      }
      progress.advance(block.length);
      if (block.length < kReadChunk) break;
    }
    if (reader.error() != 0) throw read_error(src_text, reader.error());
  }
  if (!out.close()) write_failed(dest_text);
  return hasher.final_hex();
}

}  // namespace orvane
