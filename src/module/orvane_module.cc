// Python face of the native core: convert arguments, run one native
// operation, convert the result. No hashing or file logic lives here.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "filehash/file_metadata.h"
#include "filehash/hash_and_copy.h"
#include "filehash/hash_bytes.h"
#include "filehash/hash_file.h"
#include "filehash/tree_hash.h"
#include "io/call_progress.h"
#include "io/file_io.h"
#include "os/full_message_error.h"
#include "os/heap_trim.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors/load_safetensors.h"
#include "safetensors/stage_safetensors.h"
#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"
#include "store/file_restore.h"
#include "store/integrity_error.h"
#include "store/object_collection.h"
#include "store/object_verify.h"
#include "store/temp_cleaning.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Bytes to hash, borrowed from the argument for the length of the call: a
// bytes object is immutable, a str lends its UTF-8 form, and any other
// buffer (bytearray, memoryview, array.array, numpy array) is held through
// its export, so nothing can resize it while the lock is released.
struct ByteView {
  const char* data = nullptr;
  std::size_t size = 0;
  py::object keep;                  // an encoded str
  std::shared_ptr<Py_buffer> view;  // a buffer's export, released with the GIL held
};

// Path text: str as UTF-8 (a name os.fsdecode gave, with surrogate escapes,
// as os.fsencode turns it back), bytes and bytearray byte for byte, and an
// os.PathLike through os.fspath.
struct PathText {
  std::string text;
  operator const std::string&() const { return text; }
};

// An integer parameter: an int or an object with __index__ (numpy integers).
// Anything merely convertible to int (a Decimal, a Fraction, a numpy float)
// is refused rather than truncated.
template <class T>
struct Int {
  T value{};
  operator T() const { return value; }
};
using U32 = Int<std::uint32_t>;
using I32 = Int<std::int32_t>;
using U64 = Int<std::uint64_t>;
using I64 = Int<std::int64_t>;

// The call sizes of _hash_bytes_split: a sequence of unsigned 32-bit ints.
struct Splits {
  std::vector<std::uint32_t> values;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<ByteView> {
  PYBIND11_TYPE_CASTER(ByteView, const_name("str | collections.abc.Buffer"));

  bool load(handle src, bool) {
    PyObject* obj = src.ptr();
    if (PyBytes_Check(obj)) {
      value.data = PyBytes_AS_STRING(obj);
      value.size = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
      return true;
    }
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_IS_COMPACT_ASCII(obj)) {  // already its own UTF-8 form
        value.data = static_cast<const char*>(PyUnicode_DATA(obj));
        value.size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
        return true;
      }
      value.keep = reinterpret_steal<object>(PyUnicode_AsUTF8String(obj));
      if (!value.keep) {
        PyErr_Clear();
        return false;
      }
      value.data = PyBytes_AS_STRING(value.keep.ptr());
      value.size = static_cast<std::size_t>(PyBytes_GET_SIZE(value.keep.ptr()));
      return true;
    }
    if (PyObject_CheckBuffer(obj)) {
      auto exported = std::make_unique<Py_buffer>();
      // The bytes are hashed where they lie, so only a C-contiguous export
      // will do; a strided one is refused here, as a TypeError. A failed
      // export holds nothing to release.
      if (PyObject_GetBuffer(obj, exported.get(), PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
      }
      std::shared_ptr<Py_buffer> view(exported.release(), [](Py_buffer* b) {
        PyBuffer_Release(b);
        delete b;
      });
      value.data = static_cast<const char*>(view->buf);
      value.size = static_cast<std::size_t>(view->len);
      value.view = std::move(view);
      return true;
    }
    return false;
  }
};

template <>
struct type_caster<PathText> {
  PYBIND11_TYPE_CASTER(PathText, const_name("str | bytes | os.PathLike"));

  bool load(handle src, bool convert) {
    object text = reinterpret_borrow<object>(src);
    if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr())) {
      // No __fspath__ at all: not a path, the binding's TypeError. What an
      // __fspath__ raises propagates, as it does from open().
      if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(src.ptr())), "__fspath__")) return false;
      text = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
      if (!text) throw error_already_set();
    }
    if (PyUnicode_Check(text.ptr())) {
      object encoded = reinterpret_steal<object>(PyUnicode_AsUTF8String(text.ptr()));
      if (!encoded) {
        // Lone surrogates: a name that was not UTF-8, decoded by os.fsdecode.
        PyErr_Clear();
        encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(text.ptr()));
        if (!encoded) throw error_already_set();
      }
      text = std::move(encoded);
    }
    make_caster<std::string> inner;
    if (!inner.load(text, convert)) return false;
    value.text = cast_op<std::string&&>(std::move(inner));
    return true;
  }
};

template <class T>
struct type_caster<Int<T>> {
  PYBIND11_TYPE_CASTER(Int<T>, const_name("typing.SupportsIndex"));

  bool load(handle src, bool) {
    if (!PyLong_Check(src.ptr()) && !PyIndex_Check(src.ptr())) return false;
    const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    make_caster<T> exact;  // an exact int: only the range check is left
    if (!exact.load(index, false)) return false;
    value.value = cast_op<T>(exact);
    return true;
  }
};

template <>
struct type_caster<Splits> {
  PYBIND11_TYPE_CASTER(Splits, const_name("collections.abc.Sequence[") + make_caster<Int<std::uint32_t>>::name +
                                   const_name("]"));

  // A set or a dict view has no order to split by, so only sequences pass.
  bool load(handle src, bool) {
    PyObject* obj = src.ptr();
    if (PySequence_Check(obj) == 0 || PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    const auto items = reinterpret_borrow<sequence>(src);
    value.values.clear();
    value.values.reserve(items.size());
    for (const auto item : items) {
      make_caster<Int<std::uint32_t>> split;
      if (!split.load(item, false)) return false;
      value.values.push_back(cast_op<Int<std::uint32_t>>(split).value);
    }
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

// One converter per native result, each building the dict its Python result
// documents, with the keys in that order. Keys go in interned, so that the
// dicts of a long list share them instead of each holding copies.
void put(py::dict& d, const char* key, const py::object& value) {
  if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

py::dict to_python(const orvane::StagedPart& part) {
  py::dict d;
  put(d, "name", py::str(part.name));
  put(d, "hash", py::str(part.hash));
  put(d, "size", py::int_(part.size));
  put(d, "offset", py::int_(part.offset));
  put(d, "written", py::bool_(part.written));
  return d;
}

py::dict to_python(const orvane::LayerResult& layer) {
  py::dict d;
  put(d, "name", py::str(layer.name));
  put(d, "hash", py::str(layer.hash));
  put(d, "size", py::int_(layer.size));
  put(d, "offset", py::int_(layer.offset));
  return d;
}

py::dict to_python(const orvane::ChunkResult& chunk) {
  py::dict d;
  put(d, "hash", py::str(chunk.hash));
  put(d, "size", py::int_(chunk.size));
  put(d, "offset", py::int_(chunk.offset));
  return d;
}

// The Python list lives in the interpreter's own arenas, apart from the
// native heap: native items are freed as they are converted, last first so
// that their vector can shrink too, and the freed heap is handed back now
// and then. Otherwise both would stand at their largest together.
template <class Item>
py::list to_python(std::vector<Item>&& items) {
  constexpr std::size_t kTrimEvery = 16384;
  const bool long_list = items.size() >= kTrimEvery;
  if (long_list) orvane::os::trim_heap();  // what the call itself freed
  py::list out(items.size());
  while (!items.empty()) {
    const std::size_t i = items.size() - 1;
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), to_python(items[i]).release().ptr());
    items.pop_back();
    if (i % kTrimEvery == 0 && long_list) {
      if (items.size() <= items.capacity() / 2) items.shrink_to_fit();
      orvane::os::trim_heap();
    }
  }
  std::vector<Item>().swap(items);
  return out;
}

py::dict to_python(orvane::StagingResult&& result) {
  py::dict d;
  put(d, "whole_hash", py::str(result.whole_hash));
  put(d, "bytes_written", py::int_(result.bytes_written));
  put(d, "parts", to_python(std::move(result.parts)));
  return d;
}

py::dict to_python(const orvane::FileMetadata& meta) {
  py::dict d;
  put(d, "exists", py::bool_(meta.exists));
  put(d, "size", py::int_(meta.size));
  put(d, "mtime_ns", py::int_(meta.mtime_ns));
  return d;
}

py::dict to_python(const orvane::CleanedTemps& cleaned) {
  py::dict d;
  put(d, "files", py::int_(cleaned.files));
  put(d, "bytes", py::int_(cleaned.bytes));
  return d;
}

// The module's OSError classes, made once at import and kept for the
// process. Each is also a RuntimeError, which is what these failures raised
// before, and its str() stays the message alone.
constexpr const char* kOsErrorClasses = R"(
class OrvaneOSError(OSError, RuntimeError):
    """A failure the operating system reported, or a missing path. str() is the
    module's message; errno, strerror and filename (filename2 for a rename)
    are set as for OSError."""

    def __str__(self):
        return RuntimeError.__str__(self)

    def __reduce__(self):
        state = {"errno": self.errno, "strerror": self.strerror, "filename": self.filename, "filename2": self.filename2}
        return type(self), self.args, state


class OrvaneFileNotFoundError(FileNotFoundError, OrvaneOSError):
    """A path that does not exist (errno ENOENT)."""


class OrvanePermissionError(PermissionError, OrvaneOSError):
    """Access denied (errno EACCES or EPERM)."""


class OrvaneIsADirectoryError(IsADirectoryError, OrvaneOSError):
    """A directory where a file was expected (errno EISDIR)."""


class OrvaneFileExistsError(FileExistsError, OrvaneOSError):
    """An entry in the way of one the call had to create (errno EEXIST)."""


class OrvaneIntegrityError(RuntimeError):
    """Bytes that do not hash to the id they were asked for under: a damaged
    object (object_id and path set) or a restored file whose digest differs
    from whole_hash (expected and actual set). str() is the module's message."""

    object_id = None
    path = None
    expected = None
    actual = None

    def __reduce__(self):
        state = {"object_id": self.object_id, "path": self.path, "expected": self.expected, "actual": self.actual}
        return type(self), self.args, state
)";

struct OsErrorClasses {
  PyObject* base = nullptr;
  PyObject* not_found = nullptr;
  PyObject* permission = nullptr;
  PyObject* is_a_directory = nullptr;
  PyObject* exists = nullptr;
  PyObject* integrity = nullptr;
};
OsErrorClasses os_error_classes;

PyObject* os_error_class(int error) {
  switch (error) {
    case ENOENT:
      return os_error_classes.not_found;
    case EACCES:
    case EPERM:
      return os_error_classes.permission;
    case EISDIR:
      return os_error_classes.is_a_directory;
    case EEXIST:
      return os_error_classes.exists;
    default:
      return os_error_classes.base;
  }
}

// Messages quote paths and layer names exactly as given, and those need not
// be UTF-8: such messages are decoded with backslash escapes. A NUL byte
// (only a FullMessageError can carry one) is escaped the same way, as \x00,
// so the message is not cut short there. Null with a Python error set when
// even that fails.
PyObject* message_text(const std::string& message) {
  std::string escaped;
  for (const char c : message) {
    if (c == '\0') {
      escaped += "\\x00";
    } else {
      escaped += c;
    }
  }
  return PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(escaped.size()), "backslashreplace");
}

// A path text as os.fsdecode gives it: a str that os.fsencode turns back
// into the same bytes.
py::object path_object(const std::string& path) {
  auto text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) throw py::error_already_set();
  return text;
}

// Raises the OSError class for `error` with the message alone as its
// argument, then sets errno, strerror and filename.
void raise_os_error(const std::string& message, int error, const std::string& strerror, const std::string& path,
                    const std::string& path2) {
  try {
    const py::object text = py::reinterpret_steal<py::object>(message_text(message));
    if (!text) throw py::error_already_set();
    const py::object type = py::reinterpret_borrow<py::object>(os_error_class(error));
    const py::object instance = type(text);
    instance.attr("errno") = error;
    const py::object reason = py::reinterpret_steal<py::object>(message_text(strerror));
    if (!reason) throw py::error_already_set();
    instance.attr("strerror") = reason;
    instance.attr("filename") = path_object(path);
    if (!path2.empty()) instance.attr("filename2") = path_object(path2);
    PyErr_SetObject(type.ptr(), instance.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
  }
}

// Raises OrvaneIntegrityError with the message alone as its argument and
// the attributes that apply set, the others None.
void raise_integrity_error(const orvane::IntegrityError& e) {
  try {
    const py::object text = py::reinterpret_steal<py::object>(message_text(e.message()));
    if (!text) throw py::error_already_set();
    const py::object type = py::reinterpret_borrow<py::object>(os_error_classes.integrity);
    const py::object instance = type(text);
    const orvane::IntegrityError::Details& d = e.details();
    if (!d.object_id.empty()) {
      instance.attr("object_id") = py::str(d.object_id);
      instance.attr("path") = path_object(d.path);
    }
    if (!d.expected.empty()) {
      instance.attr("expected") = py::str(d.expected);
      instance.attr("actual") = py::str(d.actual);
    }
    PyErr_SetObject(type.ptr(), instance.ptr());
  } catch (py::error_already_set& err) {
    err.restore();
  }
}

// Failures of the operating system become the matching OSError class;
// every other message that is not readable as UTF-8 is decoded by
// message_text instead of the binding layer's own translation, which would
// raise with an empty message.
void translate_undecodable_message(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const orvane::OsError& e) {
    raise_os_error(e.message(), e.error(), orvane::os::error_text(e.error()), e.path(), e.path2());
  } catch (const orvane::IntegrityError& e) {
    raise_integrity_error(e);
  } catch (const std::filesystem::filesystem_error& e) {
    const std::error_code code = e.code();
    const bool from_errno = code.category() == std::generic_category() || code.category() == std::system_category();
    if (!from_errno) throw;
    raise_os_error(e.what(), orvane::os::errno_of(code), orvane::os::error_text(orvane::os::errno_of(code)),
                   orvane::os::to_utf8(e.path1()), orvane::os::to_utf8(e.path2()));
  } catch (const std::exception& e) {
    const auto* full = dynamic_cast<const orvane::FullMessageError*>(&e);
    const std::string message = full != nullptr ? full->message() : std::string(e.what());
    PyObject* text = nullptr;
    if (message.find('\0') == std::string::npos) {
      text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
      if (text != nullptr) {
        Py_DECREF(text);
        throw;  // readable as it is: the usual translation applies
      }
      PyErr_Clear();
    }
    PyObject* type = PyExc_RuntimeError;
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
      type = PyExc_MemoryError;
    } else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
               dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
      type = PyExc_ValueError;
    } else if (dynamic_cast<const std::out_of_range*>(&e)) {
      type = PyExc_IndexError;
    } else if (dynamic_cast<const std::overflow_error*>(&e)) {
      type = PyExc_OverflowError;
    }
    text = message_text(message);
    if (text == nullptr) return;  // the decoding error itself is raised
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

// CPython 3.13 made the finalizing test public and moved the main-thread
// test to its internal headers (it is still exported).
#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
bool interpreter_finalizing() { return Py_IsFinalizing() != 0; }
#else
bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }
#endif

// During interpreter exit CPython ends every other thread that asks for the
// interpreter lock with pthread_exit. Its forced unwind terminates the
// process when it leaves a noexcept frame, such as a destructor that takes
// the lock back (the binding layer's release guard). So the lock is taken
// back here, in ordinary code, and a thread that finds the interpreter
// finalizing sleeps forever instead of asking for it: by then it holds no
// lock or file of the module, and nothing waits for it.
[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void retake_gil(PyThreadState* saved, bool finalizing_before) {
  // If finalization had already begun when the lock was given up, this is
  // the finalizing thread itself, which may take it back.
  if (!finalizing_before && interpreter_finalizing()) park_forever();
  // Finalization can still begin between the test and here; then
  // pthread_exit unwinds through this function and its callers, none of
  // them noexcept.
  PyEval_RestoreThread(saved);
}

template <class Operation>
auto without_gil(Operation&& op) {
  const bool finalizing_before = interpreter_finalizing();
  PyThreadState* const saved = PyEval_SaveThread();
  std::optional<decltype(op())> result;
  std::exception_ptr failure;
  try {
    result.emplace(op());
  } catch (orvane::os::ForcedUnwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  retake_gil(saved, finalizing_before);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

using Progress = std::optional<py::function>;

// A paragraph of its own after the function's own text.
constexpr const char* kProgressDoc =
    "\n\nIf progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more "
    "with done_bytes equal to total_bytes when it succeeds.";

std::string with_progress_doc(const char* doc) { return std::string(doc) + kProgressDoc; }

// Between blocks of a long call: the interpreter's signal handlers, then the
// caller's progress callable. Either may raise, which stops the call.
class PythonCheck final : public orvane::CallCheck {
 public:
  // Made while the caller holds the interpreter lock: _PyOS_IsMainThread
  // reads the lock holder's state, so it cannot run in check().
  explicit PythonCheck(const Progress& progress) : progress_(progress), main_thread_(_PyOS_IsMainThread() != 0) {}
  bool on_main_thread() const { return main_thread_; }
  void check(std::uint64_t done_bytes, std::uint64_t total_bytes) override {
    // Only a thread the interpreter is not ending asks for the lock.
    if (interpreter_finalizing() && !main_thread_) park_forever();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (progress_) (*progress_)(done_bytes, total_bytes);
  }
  void check_stop() override {
    if (interpreter_finalizing() && !main_thread_) park_forever();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  const Progress& progress_;
  const bool main_thread_;
};

// A long call without the interpreter lock. Only the main thread runs signal
// handlers, so a call elsewhere without a progress callable pays nothing.
// `measure` gives the size the call reports progress against, or
// kTotalLater for a call whose body measures it.
// `pieces` gives, from the size, the most pieces the call can work on.
template <class Measure, class Pieces, class Operation>
auto checked_call(const Progress& progress, unsigned passes, Measure&& measure, Pieces&& pieces,
                  Operation&& operation) {
  PythonCheck check(progress);
  orvane::CallCheck* const active = progress || check.on_main_thread() ? &check : nullptr;
  std::uint64_t total = 0;
  orvane::CallTotals totals;
  auto result = without_gil([&] {
    if (active) total = measure();
    // A callable may fork, and a child must not unwind through work that
    // waits for threads it does not have: on a thread of its own, that work
    // is left behind in the child.
    return orvane::run_checked(active, total, passes, progress ? orvane::kUnknownPieces : pieces(total), operation,
                               &totals);
  });
  // An input of unknown size has its size once it has been read to the end.
  if (total == orvane::kUnknownTotal) total = totals.processed;
  if (total == orvane::kTotalLater) total = totals.total;
  if (progress) (*progress)(total, total);
  return result;
}

std::uint64_t one_piece(std::uint64_t) { return 1; }
std::uint64_t unknown_pieces(std::uint64_t) { return orvane::kUnknownPieces; }

template <class Operation, class Pieces = decltype(&one_piece)>
auto checked_file_call(const Progress& progress, const std::string& path, Operation&& operation, unsigned passes = 1,
                       Pieces&& pieces = &one_piece) {
  return checked_call(progress, passes, [&] { return orvane::input_size(path); }, pieces, operation);
}

template <class Operation>
auto checked_bytes_call(const ByteView& data, Operation&& operation) {
  return checked_call(Progress(), 1, [&] { return std::uint64_t{data.size}; }, &one_piece, operation);
}

py::dict to_python(const orvane::VerifiedStore& store) {
  py::dict d;
  d["objects"] = store.objects;
  d["bytes"] = store.bytes;
  py::list damaged;
  for (const std::string& id : store.damaged) damaged.append(py::str(id));
  d["damaged"] = damaged;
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
  put(d, "young", py::int_(counts.young));
  return d;
}

// An id's text as given. A str that has no UTF-8 form (lone surrogates) is
// no id either: its text, escaped, goes on to the check, which refuses it
// as it refuses any other.
std::string id_text(const py::handle& id) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &size))
    return std::string(utf8, static_cast<std::size_t>(size));
  PyErr_Clear();
  const auto escaped =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(id.ptr(), "utf-8", "backslashreplace"));
  if (!escaped) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

// The ids a collection keeps: any iterable of str, each an object id. A
// single id given as keep would be read character by character.
orvane::ObjectIdSet object_ids(const py::handle& ids) {
  if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr()) || PyByteArray_Check(ids.ptr())) {
    throw py::type_error(std::string("keep must be an iterable of ids, not ") + Py_TYPE(ids.ptr())->tp_name);
  }
  orvane::ObjectIdSet set;
  const Py_ssize_t hint = PyObject_LengthHint(ids.ptr(), 0);
  if (hint < 0) throw py::error_already_set();
  set.reserve(static_cast<std::size_t>(hint));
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

// The parts of a file to restore: any iterable of mappings with the keys
// "hash" (a str), "size" and "offset" (unsigned 64-bit integers); other keys
// are ignored. Read with the interpreter lock held, before any native work.
std::vector<orvane::RestorePart> restore_parts(const py::handle& parts) {
  std::vector<orvane::RestorePart> out;
  std::size_t index = 0;
  for (const py::handle item : py::iter(parts)) {
    orvane::RestorePart part;
    const auto field = [&](const char* key) {
      const py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(item.ptr(), py::str(key).ptr()));
      if (!value) throw py::error_already_set();
      return value;
    };
    const py::object hash = field("hash");
    if (!PyUnicode_Check(hash.ptr())) {
      throw py::type_error("part " + std::to_string(index) + ": \"hash\" is not a str");
    }
    part.hash = id_text(hash);
    const auto unsigned_field = [&](const char* key) {
      py::detail::make_caster<U64> value;
      if (!value.load(field(key), false)) {
        throw py::type_error("part " + std::to_string(index) + ": \"" + key + "\" is not an unsigned 64-bit integer");
      }
      return py::detail::cast_op<U64>(value).value;
    };
    part.size = unsigned_field("size");
    part.offset = unsigned_field("offset");
    out.push_back(std::move(part));
    ++index;
  }
  return out;
}

// How long a removal waits between its two looks, when the caller says.
void check_settle_seconds(const std::optional<double>& seconds) {
  if (seconds && !(*seconds >= 0 && *seconds <= 1e9)) {
    throw py::value_error("settle_seconds must be a number of seconds from 0 to 1e9");
  }
}

// A loaded tensor's "data": its bytes through the buffer protocol, kept as
// long as any export of them lives, whatever became of the call, the pool or
// the store's file.
struct TensorData {
  orvane::TensorBytes bytes;
};

py::dict to_python(orvane::LoadedCheckpoint&& loaded) {
  py::dict d;
  if (loaded.has_metadata) {
    py::dict metadata;
    for (const auto& [key, value] : loaded.metadata) metadata[py::str(key)] = py::str(value);
    put(d, "metadata", metadata);
  } else {
    put(d, "metadata", py::none());
  }
  py::dict tensors;
  for (orvane::LoadedTensor& tensor : loaded.tensors) {
    py::dict t;
    put(t, "dtype", py::str(tensor.dtype));
    py::list shape;
    for (const std::uint64_t dim : tensor.shape) shape.append(py::int_(dim));
    put(t, "shape", shape);
    put(t, "data", py::cast(TensorData{std::move(tensor.bytes)}));
    tensors[py::str(tensor.name)] = t;
  }
  put(d, "tensors", tensors);
  return d;
}

}  // namespace

PYBIND11_MODULE(orvane_core, m) {
  m.doc() = "Orvane-Depot C++ performance core";
  m.attr("__version__") = ORVANE_VERSION;
  py::register_local_exception_translator(translate_undecodable_message);

  const auto hash_file = [](const PathText& path, const Progress& progress) {
    return checked_file_call(progress, path, [&](const orvane::CallProgress& p) { return orvane::hash_file(path, p); });
  };
  m.def("hash_file", hash_file, "path"_a, py::kw_only(), "progress"_a = py::none(),
        with_progress_doc("Canonical whole-file SHA-256 (content-addressing object id)").c_str());
  m.def(
      "hash_file_tree",
      [](const PathText& path, U32 chunk_size, I32 num_threads, const Progress& progress) {
        // Below eight chunks the file is hashed as a whole.
        const auto chunks = [&](std::uint64_t size) -> std::uint64_t {
          if (chunk_size == 0 || size < 8 * std::uint64_t{chunk_size}) return 1;
          return size / chunk_size + 1;
        };
        return checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) { return orvane::hash_file_tree(path, chunk_size, num_threads, p); }, 1,
            chunks);
      },
      "path"_a, "chunk_size"_a = std::uint32_t{8388608}, "num_threads"_a = std::int32_t{0}, py::kw_only(),
      "progress"_a = py::none(),
      with_progress_doc("Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)").c_str());
  m.def("hash_file_sequential", hash_file, "path"_a, py::kw_only(), "progress"_a = py::none(),
        with_progress_doc("Compute standard sequential SHA-256 hash of a file").c_str());
  m.def(
      "hash_bytes",
      [](const ByteView& data) {
        return checked_bytes_call(
            data, [&](const orvane::CallProgress& p) { return orvane::hash_bytes(data.data, data.size, p); });
      },
      "data"_a, "Compute SHA-256 hash of byte string");
  m.def(
      "hash_and_copy",
      [](const PathText& src_path, const PathText& dest_path, const Progress& progress) {
        return checked_file_call(progress, src_path, [&](const orvane::CallProgress& p) {
          return orvane::hash_and_copy(src_path, dest_path, p);
        });
      },
      "src_path"_a, "dest_path"_a, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "Read src_path once, hashing and writing to dest_path in the same pass. Returns the canonical whole-file "
          "SHA-256 (identical to hash_file for the same bytes). Caller is responsible for dest_path being a temp "
          "file it atomically publishes.")
          .c_str());
  m.def(
      "_hash_bytes_split",
      [](const ByteView& data, const Splits& splits) {
        return checked_bytes_call(data, [&](const orvane::CallProgress& p) {
          return orvane::hash_bytes_split(data.data, data.size, splits.values, p);
        });
      },
      "data"_a, "splits"_a,
      "TEST-ONLY, no stability promise: SHA-256 over `data` fed through update() in the given call-size splits "
      "(any leftover feeds as one final call). Backs the V1.5.0 bulk-update rewrite's randomized-split property "
      "test.");
  m.def(
      "compare_metadata",
      [](const PathText& path, U64 expected_size, I64 expected_mtime_ns) {
        return orvane::compare_metadata(path, expected_size, expected_mtime_ns);
      },
      "path"_a, "expected_size"_a, "expected_mtime_ns"_a, "Fast comparison of file size and modification time");
  m.def(
      "get_file_metadata", [](const PathText& path) { return to_python(orvane::get_file_metadata(path)); }, "path"_a,
      "Get file size and modification time (nanoseconds)");
  m.def(
      "split_and_hash_safetensors",
      [](const PathText& path, const Progress& progress) {
        return to_python(checked_file_call(
            progress, path, [&](const orvane::CallProgress& p) { return orvane::split_and_hash_safetensors(path, p); },
            1, &unknown_pieces));
      },
      "path"_a, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc("Parse and hash Safetensors layers").c_str());
  m.def(
      "stage_cdc",
      [](const PathText& path, const PathText& objects_dir, U64 min_chunk, U64 avg_chunk, U64 max_chunk,
         const Progress& progress) {
        // Publishing a part costs more than its bytes say, however few.
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::stage_cdc(path, objects_dir, min_chunk, avg_chunk, max_chunk, p);
            },
            1, &unknown_pieces));
      },
      "path"_a, "objects_dir"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608}, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "V1.6.0: fused single-read staging for CDC-chunked files -- one sequential pass computes the whole-file "
          "hash, "
          "cuts and hashes each chunk, AND publishes each chunk directly to objects_dir (skipping already-existing "
          "objects), instead of chunk_and_hash_file's two read passes plus a separate Python-side write pass. Returns "
          "{\"whole_hash\", \"bytes_written\", \"parts\": [{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]}. "
          "Boundary-identical to chunk_and_hash_file (same CdcCutter) -- see tests/test_core's determinism tests "
          "against it as the oracle.")
          .c_str());
  m.def(
      "stage_safetensors",
      [](const PathText& path, const PathText& objects_dir, U64 buffer_cap_bytes, const Progress& progress) {
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::stage_safetensors(path, objects_dir, buffer_cap_bytes, p);
            },
            1, &unknown_pieces));
      },
      "path"_a, "objects_dir"_a, "buffer_cap_bytes"_a = std::uint64_t{33554432}, py::kw_only(),
      "progress"_a = py::none(),
      with_progress_doc(
          "V1.6.0: fused single-read staging for safetensors files -- one sequential pass parses the header, hashes "
          "each layer (and the whole file), AND publishes each layer directly to objects_dir (skipping "
          "already-existing objects), instead of split_and_hash_safetensors's parallel per-layer re-reads plus a "
          "separate Python-side per-layer write pass. A layer larger than buffer_cap_bytes streams straight to a temp "
          "file instead of buffering in memory. Throws on overlapping declared layer ranges (the caller should fall "
          "back to split_and_hash_safetensors for that file). Returns {\"whole_hash\", \"bytes_written\", \"parts\": "
          "[{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]} in file order -- byte-identical to "
          "split_and_hash_safetensors's per-layer hashes -- see tests/test_core's determinism tests against it as the "
          "oracle.")
          .c_str());
  m.def(
      "chunk_and_hash_file",
      [](const PathText& path, U64 min_chunk, U64 avg_chunk, U64 max_chunk, const Progress& progress) {
        // The cutting pass and the chunk hashing each read the whole file.
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::chunk_and_hash_file(path, min_chunk, avg_chunk, max_chunk, p);
            },
            2, [&](std::uint64_t size) { return size / std::max<std::uint64_t>(min_chunk, 1) + 1; }));
      },
      "path"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608}, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. Format-agnostic dedup for "
          "opaque checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file order.")
          .c_str());
  m.def(
      "set_max_threads", [](I32 n) { orvane::set_max_threads(n); }, "n"_a,
      "Size the shared C++ thread pool used by hash_file_tree/split_and_hash_safetensors/chunk_and_hash_file. "
      "n<=0 means auto (hardware_concurrency()). Call only from the CLI's single main thread before any "
      "hashing/chunking call -- see shared_pool()'s comment. This is the C++ end of OD_THREADS/--threads.");
  m.def("get_max_threads", &orvane::get_max_threads, "Currently configured thread count (0 = auto, capped at 16).");
  m.def("release_pool", &orvane::release_pool,
        "Frees the shared thread pool's OS threads and their read buffers. Safe only between calls, never while a "
        "hashing/chunking call is in flight elsewhere -- the next such call transparently recreates the pool. "
        "Intended for an idle daemon (V1.6.0) to give memory back without exiting the process.");
  m.def("hash_backend", &orvane::hash_backend,
        "Name of the currently selected SHA-256 backend: \"sha-ni\", \"avx2\", \"arm-sha2\", or \"scalar\". Resolved "
        "once per "
        "process (first hash call), honoring OD_SHA256_BACKEND, unless changed via set_hash_backend().");
  m.def(
      "set_hash_backend", [](const std::string& name) { return orvane::force_backend(name.c_str()); }, "name"_a,
      "Test/diagnostic hook: forces the SHA-256 backend by name (\"auto\"/\"scalar\"/\"sha-ni\"/\"avx2\"/\"arm-sha2\") "
      "for "
      "the rest of the process. Returns False (backend left unchanged) if the name is unknown, unsupported by this "
      "CPU, or fails its correctness self-test -- never raises, since a hashing path this central must never "
      "hard-fail on a bad diagnostic request.");
  m.def(
      "clean_temp_files",
      [](const PathText& objects_dir, U64 min_age_seconds) {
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
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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
        orvane::ObjectIdSet ids = object_ids(keep);
        return to_python(checked_call(
            progress, 1, [] { return orvane::kUnknownTotal; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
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
  m.def(
      "load_safetensors",
      [](const py::object& parts, const PathText& objects_dir, bool verify, const Progress& progress) {
        std::vector<orvane::RestorePart> native = restore_parts(parts);
        std::uint64_t total = 0;
        for (const orvane::RestorePart& p : native) total += p.size;
        return to_python(checked_call(
            progress, 1, [&] { return total; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
              return orvane::load_safetensors(std::move(native), objects_dir, verify, p);
            }));
      },
      "parts"_a, "objects_dir"_a, py::kw_only(), "verify"_a = true, "progress"_a = py::none(),
      with_progress_doc(
          "Load the safetensors file whose parts are in objects_dir and return a dict: metadata (the header's "
          "__metadata__ as a dict of str, or None) and tensors ({name: {\"dtype\", \"shape\", \"data\"}}, in file "
          "order). parts is what restore_file takes. Each data is a writable buffer of exactly the tensor's bytes, "
          "copy-on-write: a mapping of the tensor's object where the tensor is one, else a copy; a write never "
          "reaches the store. With verify every object is checked against its id, over the very bytes handed out, "
          "before the call returns.")
          .c_str());

  m.def(
      "_settle_seconds",
      [](const PathText& objects_dir) { return orvane::settle_seconds_for(orvane::native_path(objects_dir)); },
      "objects_dir"_a,
      "TEST-ONLY, no stability promise: the seconds collect_objects and verify_objects(remove_damaged=True) wait "
      "between their two looks at an object in objects_dir when settle_seconds is not given.");

  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = "orvane_core";
  py::exec(kOsErrorClasses, scope);
  const std::pair<const char*, PyObject**> classes[] = {
      {"OrvaneOSError", &os_error_classes.base},
      {"OrvaneFileNotFoundError", &os_error_classes.not_found},
      {"OrvanePermissionError", &os_error_classes.permission},
      {"OrvaneIsADirectoryError", &os_error_classes.is_a_directory},
      {"OrvaneFileExistsError", &os_error_classes.exists},
      {"OrvaneIntegrityError", &os_error_classes.integrity},
  };
  for (const auto& [name, slot] : classes) {
    const py::object type = scope[name];
    m.attr(name) = type;
    *slot = type.inc_ref().ptr();  // kept for the translator until the process ends
  }

  py::class_<TensorData>(m, "TensorData", py::buffer_protocol(),
                         "The bytes of a tensor that load_safetensors loaded: a writable, one-dimensional buffer of "
                         "bytes (format \"B\"), copy-on-write, released when the last reference to it goes.")
      .def_buffer([](TensorData& data) {
        static std::uint8_t empty = 0;  // an export needs an address even for no bytes
        return py::buffer_info(data.bytes.data != nullptr ? data.bytes.data : &empty, 1, "B", 1,
                               {static_cast<py::ssize_t>(data.bytes.size)}, {py::ssize_t{1}}, false);
      })
      .def("__len__", [](const TensorData& data) { return data.bytes.size; });
}
