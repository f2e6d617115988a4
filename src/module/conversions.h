// What the binding files share: the argument types, the results more than
// one call returns, the translation of native failures, and the long calls
// made without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "io/call_progress.h"
#include "os/heap_trim.h"
#include "os/platform.h"
#include "safetensors/layer_hashing.h"
#include "store/file_restore.h"
#include "store/staged_part.h"

namespace py = pybind11;

namespace orvane::bindings {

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

}  // namespace orvane::bindings

namespace pybind11::detail {

// The casters name the argument types as the binding files do.
using orvane::bindings::ByteView;
using orvane::bindings::Int;
using orvane::bindings::PathText;
using orvane::bindings::Splits;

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

namespace orvane::bindings {

void put(py::dict& d, const char* key, const py::object& value);

// The items of the lists the calls return: declared before the list
// converter, which finds them by ordinary lookup. Each is defined beside the
// call that returns it.
py::dict to_python(const orvane::StagedPart& part);
py::dict to_python(const orvane::LayerResult& layer);
py::dict to_python(const orvane::ChunkResult& chunk);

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

py::dict to_python(orvane::StagingResult&& result);

py::object path_object(const std::string& path);
void translate_undecodable_message(std::exception_ptr error);
// The module's exception classes, added to m in their order.
void add_error_classes(py::module_& m);

// CPython 3.13 made the finalizing test public and moved the main-thread
// test to its internal headers (it is still exported).
#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
inline bool interpreter_finalizing() { return Py_IsFinalizing() != 0; }
#else
inline bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }
#endif

[[noreturn]] void park_forever();
void retake_gil(PyThreadState* saved, bool finalizing_before);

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

std::string with_progress_doc(const char* doc);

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

inline std::uint64_t one_piece(std::uint64_t) { return 1; }
inline std::uint64_t unknown_pieces(std::uint64_t) { return orvane::kUnknownPieces; }

template <class Operation, class Pieces = decltype(&one_piece)>
auto checked_file_call(const Progress& progress, const std::string& path, Operation&& operation, unsigned passes = 1,
                       Pieces&& pieces = &one_piece) {
  return checked_call(progress, passes, [&] { return orvane::input_size(path); }, pieces, operation);
}

template <class Operation>
auto checked_bytes_call(const ByteView& data, Operation&& operation) {
  return checked_call(Progress(), 1, [&] { return std::uint64_t{data.size}; }, &one_piece, operation);
}

std::string id_text(const py::handle& id);
std::vector<orvane::RestorePart> restore_parts(const py::handle& parts);

}  // namespace orvane::bindings
