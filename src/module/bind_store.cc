/*
 * Exposes the object store to Python: cleaning temporary files, verifying objects, restoring a
 * file and collecting objects no longer wanted. Each call converts and checks its Python
 * arguments, runs the library function inside checked_call, and builds a dict from the result, so
 * a rejected argument raises before that function starts. Restoring has one more step: the
 * prepared file is committed only after the checked call has returned and pending signals have
 * been handled.
 */
#include "module/bind_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/file_io.h"
#include "module/conversions.h"
#include "store/file_restore.h"
#include "store/object_collection.h"
#include "store/object_verify.h"
#include "store/temp_cleaning.h"

using namespace pybind11::literals;

namespace orvane::bindings {

namespace {

py::dict to_python(const orvane::CleanedTemps& cleaned) {
  py::dict d;
  put(d, "files", py::int_(cleaned.files));
  put(d, "bytes", py::int_(cleaned.bytes));
  return d;
}

py::dict to_python(const orvane::VerifiedStore& store) {
  py::dict d;
  d["objects"] = store.objects;
  d["bytes"] = store.bytes;
  py::list damaged;
  for (const std::string& id : store.damaged) damaged.append(py::str(id));
  d["damaged"] = damaged;
  // Foreign entries are paths, not ids, and go through path_object rather than py::str, which
  // decodes UTF-8 and would throw on a file name that is not valid UTF-8.
  py::list foreign;
  for (const std::string& path : store.foreign) foreign.append(path_object(path));
  d["foreign"] = foreign;
  py::list removed;
  for (const std::string& id : store.removed) removed.append(py::str(id));
  d["removed"] = removed;
  return d;
}

py::dict to_python(const orvane::CollectedStore& counts) {
  py::dict d;
  put(d, "kept", py::int_(counts.kept));
  put(d, "removed", py::int_(counts.removed));
  put(d, "removed_bytes", py::int_(counts.removed_bytes));
  // Objects outside the keep set that were spared for their age; they are not part of kept.
  put(d, "young", py::int_(counts.young));
  return d;
}

// The ids a collection keeps: any iterable of str, each an object id. A
// single id given as keep would be read character by character.
orvane::ObjectIdSet object_ids(const py::handle& ids) {
  // Iterating bytes or a bytearray yields ints, so without this test the caller would get a
  // puzzling message about a single id instead of one about keep itself.
  if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr()) || PyByteArray_Check(ids.ptr())) {
    throw py::type_error(std::string("keep must be an iterable of ids, not ") + Py_TYPE(ids.ptr())->tp_name);
  }
  orvane::ObjectIdSet set;
  // Only a hint for the reservation: a list of 1000 ids gives 1000, a plain generator 0, and the
  // loop below takes whatever comes. A negative value means that asking for the length raised, and
  // that exception is passed on.
  const Py_ssize_t hint = PyObject_LengthHint(ids.ptr(), 0);
  if (hint < 0) throw py::error_already_set();
  set.reserve(static_cast<std::size_t>(hint));
  // Runs the caller's iterator, which may be Python code and may raise, so the whole set is built
  // before the checked work begins.
  for (const py::handle id : py::iter(ids)) {
    if (!PyUnicode_Check(id.ptr())) throw py::type_error("an id in keep is not a str");
    set.add(id_text(id));
  }
  return set;
}

py::dict to_python(const orvane::RestoredFile& file) {
  py::dict d;
  put(d, "whole_hash", py::str(file.whole_hash));
  put(d, "size", py::int_(file.size));
  return d;
}

// How long a removal waits between its two looks, when the caller says.
void check_settle_seconds(const std::optional<double>& seconds) {
  // Written as a negated range so that NaN is refused: NaN >= 0 is false, which makes the negation
  // true, whereas testing for < 0 or > 1e9 would let it pass. An absent value is accepted and
  // handed on as absent.
  if (seconds && !(*seconds >= 0 && *seconds <= 1e9)) {
    throw py::value_error("settle_seconds must be a number of seconds from 0 to 1e9");
  }
}

}  // namespace

void bind_store(py::module_& m) {
  m.def(
      "clean_temp_files",
      [](const PathText& objects_dir, U64 min_age_seconds) {
        // This binding offers no progress argument, so a default Progress is passed in its place.
        return to_python(checked_call(
            Progress(), 1, [] { return orvane::kTotalLater; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) { return orvane::clean_temp_files(objects_dir, min_age_seconds, p); }));
      },
      "objects_dir"_a, "min_age_seconds"_a = std::uint64_t{86400},
      "Remove temporary files older than min_age_seconds left in objects_dir by interrupted staging; objects are "
      "never touched.");
  m.def(
      "verify_objects",
      [](const PathText& objects_dir, bool remove_damaged, const Progress& progress,
         std::optional<double> settle_seconds) {
        // Checked even when remove_damaged is false, so that a bad value raises either way.
        check_settle_seconds(settle_seconds);
        // The walk measures the store, and a large store takes a while to
        // walk: it is part of the checked work.
        return to_python(checked_call(
            progress, 1, [] { return orvane::kTotalLater; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
              return orvane::verify_objects(objects_dir, p, remove_damaged, settle_seconds);
            }));
      },
      "objects_dir"_a, py::kw_only(), "remove_damaged"_a = false, "progress"_a = py::none(),
      "settle_seconds"_a = py::none(),
      with_progress_doc(
          "Re-hash every object in objects_dir and return a dict: objects (count), bytes (total), damaged (sorted ids "
          "whose bytes do not hash to their name or whose entry is not a regular file), foreign (sorted paths that are "
          "neither objects nor temporary files) and removed (sorted ids). The store is never changed, unless "
          "remove_damaged is true: then every damaged entry that is a regular file or a symbolic link, and still the "
          "very entry found damaged, is removed and listed in removed.")
          .c_str());
  m.def(
      "restore_file",
      [](const py::object& parts, const PathText& objects_dir, const PathText& dest,
         const std::optional<std::string>& whole_hash, const Progress& progress) {
        // Converted while the interpreter lock is held, and summed before the work moves native
        // away; the callable that gives total reads the finished sum.
        std::vector<orvane::RestorePart> native = restore_parts(parts);
        std::uint64_t total = 0;
        for (const orvane::RestorePart& p : native) total += p.size;
        // Every check, the final progress call and a Ctrl-C that came
        // meanwhile all come before the rename: an exception from any of
        // them drops the temporary file and leaves dest as it was.
        orvane::PreparedRestore prepared = checked_call(
            progress, 1, [&] { return total; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
              return orvane::prepare_restore(std::move(native), objects_dir, dest, whole_hash, p);
            });
        // Signal handlers written in Python run here, under the interpreter lock, in the gap
        // between preparing and committing. If one raises, prepared is destroyed uncommitted.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // The point of no return: commit() does the rename, and the dict is built afterwards from
        // the RestoredFile it gives back.
        return to_python(without_gil([&] { return prepared.commit(); }));
      },
      "parts"_a, "objects_dir"_a, "dest"_a, py::kw_only(), "whole_hash"_a = py::none(), "progress"_a = py::none(),
      with_progress_doc(
          "Restore a file from the objects in objects_dir to dest and return a dict: whole_hash (the SHA-256 of "
          "the restored file) and size. parts is an iterable of mappings with \"hash\", \"size\" and \"offset\" "
          "(the \"parts\" of a staging result, in any order) that must cover the file exactly. Every object is "
          "checked against its id on the way, and the whole file against whole_hash when it is given; dest is "
          "replaced all at once, and only when every check has passed.")
          .c_str());

  m.def(
      "collect_objects",
      [](const PathText& objects_dir, const py::object& keep, U64 min_age_seconds, bool dry_run,
         const Progress& progress, std::optional<double> settle_seconds) {
        check_settle_seconds(settle_seconds);
        // Lives in the binding because the work borrows it by reference. An id that is not a str
        // raises here, before any object is looked at.
        orvane::ObjectIdSet ids = object_ids(keep);
        return to_python(checked_call(
            progress, 1, [] { return orvane::kUnknownTotal; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
              // Sealing comes after the last add and before collect_objects uses the set, and it
              // runs inside the checked work rather than ahead of it.
              ids.seal();
              return orvane::collect_objects(objects_dir, ids, min_age_seconds, dry_run, p, settle_seconds);
            }));
      },
      "objects_dir"_a, "keep"_a, py::kw_only(), "min_age_seconds"_a = std::uint64_t{86400}, "dry_run"_a = false,
      "progress"_a = py::none(), "settle_seconds"_a = py::none(),
      with_progress_doc(
          "Remove every object in objects_dir whose id is not in keep and whose modification time is at least "
          "min_age_seconds old, and return a dict of counts: kept, removed, removed_bytes and young (not kept, but "
          "too recent to remove). Nothing but objects is removed: temporary files, foreign files and shard "
          "directories stay. With dry_run nothing is changed, and removed counts what would be. An object a "
          "staging reuses meanwhile is freshened by it and kept.")
          .c_str());
}

void bind_settle_seconds(py::module_& m) {
  // Converts the directory with native_path itself, whereas the calls above hand objects_dir to
  // the library as it stands.
  m.def(
      "_settle_seconds",
      [](const PathText& objects_dir) { return orvane::settle_seconds_for(orvane::native_path(objects_dir)); },
      "objects_dir"_a,
      "TEST-ONLY, no stability promise: the seconds collect_objects and verify_objects(remove_damaged=True) wait "
      "between their two looks at an object in objects_dir when settle_seconds is not given.");
}

}  // namespace orvane::bindings
