#include "filehash/hash_and_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "io/file_io.h"
#include "io/read_buffer.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

// Destination descriptor that is always closed, also when a failure unwinds.
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write_all(const void* data, std::size_t length) { return orvane::write_all(fd_, data, length); }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string hash_and_copy(const std::string& src_text, const std::string& dest_text,
                          const CallProgress& progress) {
  const auto src = native_path(src_text);
  const auto dest = native_path(dest_text);
  if (!path_exists(src)) throw std::runtime_error("File not found: " + src_text);
  InputFile in;
  if (!in.open(src)) throw std::runtime_error("Cannot open file: " + src_text);
  in.advise_sequential();

  // Truncating the destination would empty the source if both are one file
  // (the same path, a hard link, a symlink). Checked before the open, and
  // again on the opened file, which is truncated only after that.
  struct stat src_stat;
  if (::fstat(in.descriptor(), &src_stat) != 0) throw std::runtime_error("Cannot open file: " + src_text);
  struct stat dest_stat;
  if (::stat(dest.c_str(), &dest_stat) == 0 && same_file(src_stat, dest_stat)) {
    throw std::runtime_error("Source and destination are the same file: " + dest_text);
  }
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open destination for write: " + dest_text);
  OutputFile out(fd);
  if (::fstat(fd, &dest_stat) != 0) throw std::runtime_error("Cannot open destination for write: " + dest_text);
  if (same_file(src_stat, dest_stat)) {
    throw std::runtime_error("Source and destination are the same file: " + dest_text);
  }
  // Only regular files: a device such as /dev/null cannot be truncated.
  if (S_ISREG(dest_stat.st_mode) && ::ftruncate(fd, 0) != 0) {
    throw std::runtime_error("Cannot open destination for write: " + dest_text);
  }

  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  for (;;) {
    const std::size_t k = in.read(buffer.get(), kReadChunk);
    if (k == 0) break;
    hasher.update(buffer.get(), k);
    if (!out.write_all(buffer.get(), k)) throw std::runtime_error("Failed writing to " + dest_text);
    progress.advance(k);
    if (k < kReadChunk) break;
  }
  if (in.error() != 0) throw std::runtime_error(read_error_message(src_text, in.error()));
  if (!out.close()) throw std::runtime_error("Failed writing to " + dest_text);
  return hasher.final_hex();
}

}  // namespace orvane
