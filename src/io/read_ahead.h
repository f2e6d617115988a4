// Sequential reading one block ahead, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "io/file_io.h"
#include "io/read_buffer.h"

namespace orvane {

// Copying a block out of the page cache costs about a fifth of scanning it;
// a second thread does the copying of the next blocks meanwhile. The file is
// read from its start to its end exactly as one reader would, in blocks of
// `block`.
class ReadAhead {
 public:
  ReadAhead(InputFile& file, std::size_t block);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops reading and joins the thread.
  ~ReadAhead();

  struct Block {
    const std::uint8_t* data;
    std::size_t length;  // below the block size only at end of file or on error
  };
  // The next block; the one returned before is given back to the reader.
  Block next();
  // errno of the read that ended the file early, 0 if none.
  int error();

 private:
  static constexpr std::size_t kSlots = 3;
  void run();

  InputFile& file_;
  const std::size_t block_;
  PieceReader pieces_;
  ReadBuffer buffers_[kSlots];
  std::size_t lengths_[kSlots] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t produced_ = 0;  // blocks read
  std::uint64_t consumed_ = 0;  // blocks given back by the caller
  bool holding_ = false;        // the caller holds block `consumed_`
  bool finished_ = false;       // the last block has been read
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace orvane
