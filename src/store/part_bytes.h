// The bytes of the part being staged, kept until its hash names its object:
// held in the read blocks they arrived in, or, once they outgrow memory, in
// a temporary file in the store that the rest of the part streams into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "os/os_error.h"
#include "store/block_handoff.h"
#include "store/object_store.h"

namespace orvane {

// Where a part that outgrows memory continues: objects_dir/<prefix>...
struct SpillFiles {
  std::filesystem::path objects_dir;
  std::string prefix;
  std::atomic<std::uint64_t>* counter = nullptr;
};

class PartBytes {
 public:
  // `path_text` names the input in messages.
  PartBytes(BlockPool& pool, SpillFiles spill_files, std::string path_text)
      : pool_(pool), spill_files_(std::move(spill_files)), path_text_(std::move(path_text)) {}
  PartBytes(const PartBytes&) = delete;
  PartBytes& operator=(const PartBytes&) = delete;
  ~PartBytes() { drop(); }

  // A new, empty part, named `what` in messages ("layer 'x'"); with
  // `may_spill` false it stays in memory whatever its size.
  void start(std::string what, bool may_spill);
  // The part's next bytes. True when the bytes held in memory have just
  // outgrown `cap`: the caller then spills the part.
  bool add(ReadBlock* block, std::size_t begin, std::size_t end, std::uint64_t cap);
  // The bytes held so far go into a temporary file, and so will the rest.
  // Without one (a read-only store, say) the part is still measured: the
  // call only fails if its object turns out to be missing.
  void spill();

  const std::string& what() const { return what_; }
  std::uint64_t size() const { return size_; }
  bool spilled() const { return spilled_; }
  // A spilled part's file, written; not open when it could not be created.
  PendingObject& file() { return file_; }
  // What a part in memory holds, handed over.
  HeldSpans take_spans();
  // Forgets the part: its file removed, its blocks given back.
  void drop();

 private:
  OsError write_failed(int error) const;

  BlockPool& pool_;
  const SpillFiles spill_files_;
  const std::string path_text_;
  std::string what_;
  std::vector<Span> held_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t size_ = 0;
  bool may_spill_ = true;
  bool spilled_ = false;
  std::uint64_t unhinted_ = 0;  // written to `file_` since its writeback last started
  PendingObject file_;
};

}  // namespace orvane
