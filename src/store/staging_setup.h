// What a staging call is set up with: where its objects go, how large its
// parts may grow in memory, whether a helper thread hashes them, and where a
// part that outgrows memory continues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/call_progress.h"
#include "store/part_bytes.h"

namespace orvane {

// Finds the parts of a byte stream by their content.
class PartCutter {
 public:
  virtual ~PartCutter() = default;
  struct Scan {
    std::size_t consumed;  // bytes taken from the buffer
    bool boundary;         // a part ends right after them
  };
  virtual Scan scan(const std::uint8_t* data, std::size_t length) = 0;
  // Names the part starting at `offset` in messages.
  virtual std::string describe(std::uint64_t offset) const = 0;

  // Cutting ahead: a stretch of the stream is cut on another thread while
  // the reader reads on, then joined to the cut in stream order.
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };
  class Stretch {
   public:
    virtual ~Stretch() = default;
    // The cutter stands at the stretch's start: it goes on through the
    // stretch, appending the stream offset of every cut, as scan would.
    virtual void join(std::vector<std::uint64_t>& cuts) = 0;
    // Joining would not wait for the other thread.
    virtual bool ready() const = 0;
  };
  // Where cutting ahead pays: stretches of `stretch` bytes (0 for none)
  // within stream offsets [from, to). The bytes before and after are cut in
  // order, so that the parts' hashing starts and ends with the whole file's.
  struct AheadSpan {
    std::uint64_t stretch = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  virtual AheadSpan ahead_span() const { return {}; }
  // Starts cutting the stream's bytes `pieces`, from stream offset `from`;
  // they stay valid until the stretch is gone.
  virtual std::unique_ptr<Stretch> cut_ahead(std::vector<Piece> /*pieces*/, std::uint64_t /*from*/) { return nullptr; }
};

// The temporary files a staging call's long parts continue in: safetensors
// layers (".stage-tmp.") or CDC chunks (".chunk-tmp."), in the store's root.
enum class SpillKind { kLayers, kChunks };

struct StagingSettings {
  std::filesystem::path objects_dir;
  std::string path_text;  // the input, for messages
  SpillFiles spill_files;
  // A part holding more bytes than this continues in a temporary file.
  std::uint64_t spill_above = 0;
  // The most bytes a part holds in memory; the reader runs ahead by two
  // parts of this size at most (within 2 and 32 MiB).
  std::uint64_t part_bytes = 0;
  // False: everything runs on the calling thread, one part after the other.
  bool threaded = true;
  // With a cutter the parts are the pieces between its cuts: the reader
  // begins the first part, adds every byte, and ends the last part; the
  // offsets passed are then ignored.
  PartCutter* cutter = nullptr;
  // Polled once per part: a call of many tiny parts stops between them.
  CallProgress progress;
};

// Creates the store's root and sets up what every staging call shares: the
// input named in messages, the temporary files of `kind`, the progress. The
// caller sets the sizes, `threaded` and any cutter by name.
StagingSettings prepare_staging(const std::filesystem::path& objects_dir, const std::string& path_text, SpillKind kind,
                                const CallProgress& progress);

// Whether staging a file of `size` bytes pays for a helper thread: not for
// small files, and never when the caller allows one thread.
bool staging_is_threaded(std::uint64_t size);

}  // namespace orvane
