#include "module/conversions.h"

#include <pybind11/eval.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "os/full_message_error.h"
#include "os/os_error.h"
#include "store/integrity_error.h"

namespace orvane::bindings {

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

py::dict to_python(orvane::StagingResult&& result) {
  py::dict d;
  put(d, "whole_hash", py::str(result.whole_hash));
  put(d, "bytes_written", py::int_(result.bytes_written));
  put(d, "parts", to_python(std::move(result.parts)));
  return d;
}

namespace {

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

}  // namespace

// A path text as os.fsdecode gives it: a str that os.fsencode turns back
// into the same bytes.
py::object path_object(const std::string& path) {
  auto text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) throw py::error_already_set();
  return text;
}

namespace {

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

}  // namespace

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

void add_error_classes(py::module_& m) {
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
}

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

// A paragraph of its own after the function's own text.
constexpr const char* kProgressDoc =
    "\n\nIf progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more "
    "with done_bytes equal to total_bytes when it succeeds.";

std::string with_progress_doc(const char* doc) { return std::string(doc) + kProgressDoc; }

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

}  // namespace orvane::bindings
