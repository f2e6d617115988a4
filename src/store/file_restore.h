// Getting a file back out of the store: its objects concatenated in offset
// order, each checked against its id on the way, the whole against the
// file's id when it is known, written beside the destination and renamed
// over it only once every check has passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/call_progress.h"
#include "io/file_io.h"
#include "store/pending_file.h"

namespace orvane {

// One piece of the file: bytes [offset, offset + size) are object `hash`.
struct RestorePart {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

struct RestoredFile {
  std::string whole_hash;
  std::uint64_t size = 0;
};

// Whether `id` is an object id: 64 lowercase hexadecimal digits. Nothing
// else ever becomes a path in the store.
bool is_object_id(const std::string& id);
// The same, or std::invalid_argument naming `what` and the id.
void check_object_id(const std::string& id, const char* what);

// The parts in offset order (empty ones first among equal offsets), once
// their ids are ids and they cover [0, total) exactly; std::invalid_argument
// naming the first offset left uncovered or covered twice otherwise.
std::vector<RestorePart> order_parts(std::vector<RestorePart> parts);

// Parts checked against a store before anything of them is read.
struct StoredParts {
  std::vector<RestorePart> parts;  // as order_parts gives them
  std::filesystem::path objects_dir;
  std::uint64_t size = 0;  // of the whole they make
};

// order_parts, then every part's object looked at: a regular file of the
// part's size ("Object not found: " + id + " at " + path, ENOENT, or a
// damaged object otherwise). An id listed twice with two sizes fails too,
// as one object has one size.
StoredParts find_stored_parts(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                              const CallProgress& progress);

// Object `part.hash`, opened without following a link or waiting for a
// FIFO's writer, and checked to be a regular file of the part's size.
InputFile open_object(const std::filesystem::path& objects_dir, const RestorePart& part);
// "Damaged object " + id + ": " + what, an IntegrityError.
[[noreturn]] void throw_damaged_part(const std::filesystem::path& objects_dir, const std::string& id,
                                     const std::string& what);
// A read of `part`'s object that came short after `done` bytes: it shrank
// or could not be read.
[[noreturn]] void throw_read_short(const InputFile& file, const std::filesystem::path& objects_dir,
                                   const RestorePart& part, std::uint64_t done);

// A restored file whose every check has passed, flushed to stable storage
// under its temporary name beside dest: commit() is the only step that
// changes dest. Dropped without commit, the temporary file goes and dest is
// untouched.
class PreparedRestore {
 public:
  PreparedRestore() = default;
  PreparedRestore(PreparedRestore&&) = default;
  PreparedRestore& operator=(PreparedRestore&&) = default;

  const RestoredFile& result() const { return result_; }
  // Renames the file over dest (a link at dest is replaced, not followed)
  // and flushes dest's directory.
  RestoredFile commit();

 private:
  friend PreparedRestore prepare_restore(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                                         const std::string& dest_text, const std::optional<std::string>& whole_hash,
                                         const CallProgress& progress);
  PendingFile temp_;
  std::filesystem::path dest_;
  std::filesystem::path dir_;
  std::string dest_text_;
  RestoredFile result_;
};

// Everything of restoring the file the parts describe from objects_dir to
// dest but the rename. Before anything is written: the ids, the coverage
// and `whole_hash` are checked, and every part's object must be a regular
// file of its size (a missing one fails with "Object not found: " + id + " at
// " + path, ENOENT). Then the bytes go into a temporary file created
// exclusively in dest's directory (".<dest name>.restore-tmp.<clock>.<n>",
// dest's name shortened where the whole would be too long for a name),
// every object's SHA-256 is checked as it passes ("Damaged object " + id +
// ": " + what differs, an IntegrityError), then the whole file's ("Restored
// file hashes to " + digest + ", expected " + whole_hash), and the file is
// flushed, answering a stop meanwhile. On every failure the temporary file
// is removed and dest is untouched.
PreparedRestore prepare_restore(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                                const std::string& dest_text, const std::optional<std::string>& whole_hash,
                                const CallProgress& progress);

// prepare_restore, then commit.
RestoredFile restore_file(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                          const std::string& dest_text, const std::optional<std::string>& whole_hash,
                          const CallProgress& progress);

}  // namespace orvane
