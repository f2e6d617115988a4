// Windows. Paths go to the wide (W) calls as UTF-16, absolute and with the
// \\?\ prefix, so no MAX_PATH limit applies; system errors become the errno
// value of the same meaning.
//
// Where POSIX needs more: there is no fork, so no fork handlers and the
// process id never changes under a call; a thread the interpreter ends at
// exit is stopped without unwinding, so parking it (module code) is harmless
// and nothing else is needed.
// rand_s, declared by <stdlib.h> only with this set before its first include.
#define _CRT_RAND_S
#include "os/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::os {
namespace {

// A File's handle, as its integer, and back.
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

bool stat_native(HANDLE h, FileInfo& info);

// Several codes fold into one errno value, and what is not listed becomes EIO. Callers that must
// tell them apart look at GetLastError() first, as try_lock() does to answer EAGAIN for a lock
// violation that would be EACCES here.
int errno_from(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    default:
      return EIO;
  }
}

// The errno value of the last failed call; returns `result` for brevity.
template <class T>
T fail(T result) {
  // Has to follow the failed call directly: another Windows call in between, CloseHandle()
  // included, may replace the code that GetLastError() returns.
  errno = errno_from(::GetLastError());
  return result;
}

// The first call only counts, the second converts into a string of just that length; no terminator
// is counted because the input length is passed in. Bad UTF-8 throws, so the Directory methods
// that take a name can throw before they touch the disk.
std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw std::invalid_argument("path is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// The form every call gets: absolute, \\?\-prefixed. Device names (\\.\)
// and already prefixed paths stay as they are.
std::wstring long_form(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) return given;
  // Prefixed paths are taken literally, without resolving `..`, forward slashes or the current
  // directory, so that is done first. In C:\w, a.txt needs n = 11 with the terminator; the second
  // call writes 10 and the result is \\?\C:\w\a.txt.
  const DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (n == 0) return given;
  std::wstring full(n, L'\0');
  const DWORD written = ::GetFullPathNameW(given.c_str(), n, &full[0], nullptr);
  // The second call returns the length without the terminator, so n or more means that the path
  // has grown since, as when another thread changed the current directory.
  if (written == 0 || written >= n) return given;
  full.resize(written);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  // A network path trades its two leading backslashes for the prefix: \\server\share\f becomes
  // \\?\UNC\server\share\f.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::uint64_t ticks_of(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Any reparse point counts as a link here, junctions too. Such an entry can have directory set as
// well, unlike on POSIX, so test symlink first where links matter.
void fill(const BY_HANDLE_FILE_INFORMATION& data, FileInfo& info) {
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime_ticks = ticks_of(data.ftLastWriteTime);
  info.device = data.dwVolumeSerialNumber;
  info.file_id = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.regular = !info.directory && !info.symlink;
  info.stream = false;
}

void fill(const WIN32_FILE_ATTRIBUTE_DATA& data, FileInfo& info) {
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime_ticks = ticks_of(data.ftLastWriteTime);
  // Attributes read by path carry no identity. Zero in both fields means unknown, so two such
  // files must not be taken for the same one.
  info.device = 0;
  info.file_id = 0;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.regular = !info.directory && !info.symlink;
  info.stream = false;
}

// Others may write, rename or delete the file while it is open here. The opens for writing content
// leave out FILE_SHARE_WRITE, so a second writer is refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A read-only file cannot be replaced or removed until the attribute goes.
bool clear_read_only(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
  return ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

bool delete_wide(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return true;
  if (::GetLastError() == ERROR_ACCESS_DENIED && clear_read_only(path) && ::DeleteFileW(path.c_str())) return true;
  return fail(false);
}

}  // namespace

std::filesystem::path from_utf8(const std::string& text) { return std::filesystem::path(widen(text)); }

std::string to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return std::string();
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
  return out;
}

bool stat_path(const std::filesystem::path& path, FileInfo& info) {
  const std::wstring wide = long_form(path);
  // Opening follows links and gives the file's identity as well.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const bool ok = stat_native(h, info);
    const int err = errno;
    ::CloseHandle(h);
    errno = err;
    return ok;
  }
  const DWORD open_error = ::GetLastError();
  // The name is not there, so no second look is needed. Other errors, a sharing violation for one,
  // go on to the attributes, which come without identity and describe a link rather than its
  // target.
  if (errno_from(open_error) == ENOENT || open_error == ERROR_DIRECTORY) {
    errno = errno_from(open_error);
    return false;
  }
  // A file held open without sharing (a page file) still has attributes.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(false);
  fill(data, info);
  return true;
}

namespace {

bool stat_native(HANDLE h, FileInfo& info) {
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    // GetFileType() returns the same value for a failure and for a type it does not know; only the
    // last error tells them apart.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return fail(false);
    info = FileInfo();
    info.stream = type == FILE_TYPE_PIPE;
    // Pipes and consoles have no file index. The handle's value stands in, distinct among the
    // handles open at one time.
    info.file_id = static_cast<std::uint64_t>(reinterpret_cast<std::intptr_t>(h));
    return true;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(h, &data)) return fail(false);
  fill(data, info);
  return true;
}

// Sets errno for a CreateFileW that just failed on `wide`.
void failed_open(const std::wstring& wide) {
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // A directory cannot be opened without backup semantics; say what it is.
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
  } else {
    errno = errno_from(error);
  }
}

}  // namespace

bool File::close() {
  HANDLE h = handle_of(handle_);
  // Given up before the call, so a failed close is not tried again on a value that may by then
  // belong to another object.
  handle_ = kNoHandle;
  return ::CloseHandle(h) ? true : fail(false);
}

bool File::file_info(FileInfo& info) const { return stat_native(handle_of(handle_), info); }

File open_read(const std::filesystem::path& path, bool follow_links) {
  const std::wstring wide = long_form(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           follow_links ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failed_open(wide);
    return File();
  }
  if (!follow_links) {
    // The link itself was opened: say what it is, as O_NOFOLLOW does.
    BY_HANDLE_FILE_INFORMATION data;
    if (::GetFileInformationByHandle(h, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(h);
      errno = ELOOP;
      return File();
    }
  }
  return File(from_handle(h));
}

bool File::seekable() const { return ::GetFileType(handle_of(handle_)) == FILE_TYPE_DISK; }

void File::advise_sequential() const {}

namespace {

// ReadFile and WriteFile take a 32-bit length.
DWORD clamp(std::size_t length) { return static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30)); }

}  // namespace

// OVERLAPPED only carries the offset here: open_read() opens for synchronous use, so ReadFile()
// returns when done. Unlike pread it moves the file position. At most 1 GiB comes per call
// (clamp), so a shorter count is not the end; 0 is.
std::int64_t File::read_at(void* buffer, std::size_t length, std::uint64_t offset) const {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (::ReadFile(handle_of(handle_), buffer, clamp(length), &n, &at)) return n;
  // With an offset given, reading at or past the end is a failure with this code, not a success
  // with no bytes.
  if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail(-1);
}

std::int64_t File::read_next(void* buffer, std::size_t length) const {
  DWORD n = 0;
  if (::ReadFile(handle_of(handle_), buffer, clamp(length), &n, nullptr)) return n;
  // The writer closed its end.
  if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail(-1);
}

// True also for what is not a pipe, and when the peek fails, as it does once the writer is gone:
// read_next() then reports the end or the error.
bool File::wait_readable(int timeout_ms) const {
  HANDLE h = handle_of(handle_);
  if (::GetFileType(h) != FILE_TYPE_PIPE) return true;
  // Anonymous pipes cannot be waited on: look, then sleep a little.
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms. With
    // a timeout of 0 the pipe is looked at once, without a sleep.
    if (static_cast<int>(::GetTickCount() - start) >= timeout_ms) return false;
    ::Sleep(1);
  }
}

// CREATE_NEW fails with EEXIST where the name is taken. The read-only attribute binds later opens
// only; this handle can still write the content.
File create_exclusive(const std::filesystem::path& path, bool read_only) {
  const std::wstring wide = long_form(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? fail(File()) : File(from_handle(h));
}

File open_write(const std::filesystem::path& path) {
  const std::wstring wide = long_form(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // Judged by the handle alone: for a file that was there already, OPEN_ALWAYS succeeds and still
  // sets the last error to ERROR_ALREADY_EXISTS. Its content stays until truncate_to_zero().
  if (h != INVALID_HANDLE_VALUE) return File(from_handle(h));
  failed_open(wide);
  return File();
}

bool File::truncate_to_zero() const {
  LARGE_INTEGER zero = {};
  // SetEndOfFile() cuts at the current position, so that goes to the start first and stays there
  // for the next write.
  if (!::SetFilePointerEx(handle_of(handle_), zero, nullptr, FILE_BEGIN)) return fail(false);
  if (!::SetEndOfFile(handle_of(handle_))) return fail(false);
  return true;
}

// A 3 GiB buffer takes at least three calls, as each passes on at most 1 GiB: the caller loops on
// the returned count.
std::int64_t File::write(const void* data, std::size_t length) const {
  DWORD n = 0;
  if (::WriteFile(handle_of(handle_), data, clamp(length), &n, nullptr)) return n;
  return fail(-1);
}

bool File::flush() const { return ::FlushFileBuffers(handle_of(handle_)) ? true : fail(false); }

void File::start_writeback() const {}

// Unbuffered writes are chosen when a file is opened there, not later.
bool File::set_direct_writes(bool) const { return false; }
bool File::direct_writes_possible() const { return false; }

bool File::set_times_to_now() const {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  if (::SetFileTime(handle_of(handle_), nullptr, &now, &now)) return true;
  return fail(false);
}

// The system enforces this lock: while one handle holds it exclusively, reads and writes of byte 0
// through other handles fail. False with EAGAIN means held elsewhere, another errno that locking
// failed.
bool File::try_lock(bool exclusive) const {
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  // Byte 0 stands for the file: every holder locks the same byte.
  if (::LockFileEx(handle_of(handle_), flags, 0, 1, 0, &at)) return true;
  const DWORD error = ::GetLastError();
  // errno_from() would give EACCES and EIO for these two, and the caller could not tell a busy
  // lock from a real failure.
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EAGAIN : errno_from(error);
  return false;
}

void File::unlock() const {
  // The range must be the one try_lock() locked, offset 0 and length 1, or nothing is released.
  OVERLAPPED at{};
  ::UnlockFileEx(handle_of(handle_), 0, 1, 0, &at);
}

bool in_memory_file_system(const std::filesystem::path&) { return false; }

bool shared_file_system(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(absolute.wstring().c_str(), volume, MAX_PATH + 1)) return false;
  return ::GetDriveTypeW(volume) == DRIVE_REMOTE;
}

// Renames are written through, which makes the entries durable already.
bool flush_directory(const std::filesystem::path&) { return true; }

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = long_form(from);
  const std::wstring target = long_form(to);
  // MOVEFILE_COPY_ALLOWED is left out: a move to another volume fails with EXDEV instead of
  // becoming a copy that could be seen half done.
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(source.c_str(), target.c_str(), kFlags)) return true;
  // A damaged object left read-only is still replaced.
  if (::GetLastError() == ERROR_ACCESS_DENIED && clear_read_only(target) &&
      ::MoveFileExW(source.c_str(), target.c_str(), kFlags)) {
    return true;
  }
  return fail(false);
}

bool remove_file(const std::filesystem::path& path) { return delete_wide(long_form(path)); }

// An open file's name cannot go before it is closed.
void remove_open_file(File& file, const std::filesystem::path& path) {
  file.discard();
  remove_file(path);
}

bool touch(const std::filesystem::path& path) {
  const std::wstring wide = long_form(path);
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(false);
  // No file-system clock to ask for: the system's own.
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const bool ok = ::SetFileTime(h, nullptr, &now, &now) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) errno = errno_from(error);
  return ok;
}

// True only if this call made at least one directory; false with a clear `ec` means that all were
// there. After an error, parents already made stay.
bool create_directories(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const std::wstring wide = long_form(path);
  // Strip trailing separators, then create from the first missing parent on.
  std::wstring target = wide;
  while (target.size() > 1 && (target.back() == L'\\' || target.back() == L'/')) target.pop_back();
  std::vector<std::wstring> missing;
  // Walks up until something exists and notes what is missing on the way. For \\?\C:\a\b\c with
  // only a there, `missing` holds c then b, and the second loop goes backwards, so b is made
  // before c.
  for (std::wstring at = target;;) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // What POSIX reports for a file on the way, or at the end.
        ec = std::error_code(ENOTDIR, std::generic_category());
        return false;
      }
      break;
    }
    missing.push_back(at);
    const std::size_t cut = at.find_last_of(L"\\/");
    // In \\?\C:\a the last separator is at index 6, so the walk ends there instead of going on to
    // the bare drive, which cannot be created.
    if (cut == std::wstring::npos || cut < 7) break;  // the root of a \\?\ path
    at.resize(cut);
  }
  bool created = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->c_str(), nullptr)) {
      created = true;
      continue;
    }
    const DWORD error = ::GetLastError();
    // Another process or thread may have made the directory since the walk; that is fine, but does
    // not count as created here. A file under that name is an error.
    if (error == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = ::GetFileAttributesW(it->c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    }
    ec = std::error_code(errno_from(error), std::generic_category());
    return false;
  }
  return created;
}

void create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  // The qualifier matters: `path` is a std::filesystem type, so the bare name would also find the
  // standard library's function with the same parameters and be ambiguous.
  os::create_directories(path, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create directories", path, ec);
}

struct Directory::State {
  std::wstring path;  // long form, no trailing separator
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW entry;
  // Set while `entry` holds a result that next() has not looked at yet: opening the search already
  // yields its first entry.
  bool have_entry = false;
  bool is_open = false;
};

Directory::Directory() : state_(std::make_unique<State>()) {}

Directory::~Directory() {
  if (state_->find != INVALID_HANDLE_VALUE) ::FindClose(state_->find);
}

namespace {

// Opens the search and keeps the path, which the entry methods later join with names. The state
// takes the path only after success, and each way out with false sets errno.
bool open_wide(Directory::State& s, std::wstring path) {
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(false);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return false;
  }
  const std::wstring pattern = path + L"\\*";
  s.find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &s.entry, FindExSearchNameMatch, nullptr, 0);
  if (s.find == INVALID_HANDLE_VALUE) return fail(false);
  s.path = std::move(path);
  s.have_entry = true;
  s.is_open = true;
  return true;
}

}  // namespace

bool Directory::open(const std::filesystem::path& path) { return open_wide(*state_, long_form(path)); }

bool Directory::open_in(Directory& parent, const std::string& name) {
  const std::wstring path = parent.state_->path + L"\\" + widen(name);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // Does what O_NOFOLLOW does on POSIX: a link or junction in the directory's place is refused. A
  // missing name passes on to open_wide(), which sets errno.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return false;
  }
  return open_wide(*state_, path);
}

bool Directory::next(std::string& name) {
  State& s = *state_;
  for (;;) {
    if (!s.have_entry) {
      if (!::FindNextFileW(s.find, &s.entry)) {
        // As on POSIX, false with errno 0 is the end and another value a failure.
        if (::GetLastError() == ERROR_NO_MORE_FILES) {
          errno = 0;
          return false;
        }
        return fail(false);
      }
    }
    // Cleared before the skip below, or `.` would be looked at again forever.
    s.have_entry = false;
    const wchar_t* n = s.entry.cFileName;
    if (std::wcscmp(n, L".") == 0 || std::wcscmp(n, L"..") == 0) continue;
    name = to_utf8(std::filesystem::path(n));
    return true;
  }
}

namespace {

// The entry itself, link or not, with its identity where it can be opened.
bool stat_entry_wide(const std::wstring& path, FileInfo& info) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION by_handle;
    const bool ok = ::GetFileInformationByHandle(h, &by_handle) != 0;
    ::CloseHandle(h);
    if (ok) {
      fill(by_handle, info);
      return true;
    }
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(false);
  fill(data, info);
  return true;
}

}  // namespace

bool Directory::stat_entry(const std::string& name, FileInfo& info) {
  return stat_entry_wide(state_->path + L"\\" + widen(name), info);
}

bool stat_link(const std::filesystem::path& path, FileInfo& info) { return stat_entry_wide(long_form(path), info); }

bool Directory::remove_entry(const std::string& name) { return delete_wide(state_->path + L"\\" + widen(name)); }

bool Directory::rename_entry(const std::string& from, const std::string& to) {
  const std::wstring source = state_->path + L"\\" + widen(from);
  const std::wstring target = state_->path + L"\\" + widen(to);
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  if (::GetLastError() == ERROR_ACCESS_DENIED && clear_read_only(target) &&
      ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  return fail(false);
}

bool Directory::rename_entry_no_replace(const std::string& from, const std::string& to) {
  const std::wstring source = state_->path + L"\\" + widen(from);
  const std::wstring target = state_->path + L"\\" + widen(to);
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail with EEXIST, check
  // and rename in one call, so no detour over a second link is needed.
  return ::MoveFileExW(source.c_str(), target.c_str(), 0) ? true : fail(false);
}

std::uint64_t now_ticks() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return ticks_of(now);
}

int errno_of(const std::error_code& ec) {
  // The system category holds Windows codes on this platform, the generic one errno values
  // already. Untranslated, ERROR_SHARING_VIOLATION, 32, would be read as EPIPE; here it becomes
  // EACCES.
  return ec.category() == std::system_category() ? errno_from(static_cast<DWORD>(ec.value())) : ec.value();
}

std::string error_text(int error) { return std::generic_category().message(error); }

std::int64_t process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool random_u64(std::uint64_t& value) {
  unsigned int low = 0;
  unsigned int high = 0;
  // rand_s() gives 32 bits a call, so two make the value, which stays untouched on failure. It
  // returns its error, and EIO stands for it.
  if (::rand_s(&low) != 0 || ::rand_s(&high) != 0) {
    errno = EIO;
    return false;
  }
  value = static_cast<std::uint64_t>(high) << 32 | low;
  return true;
}

bool at_fork(void (*)(), void (*)(), void (*)()) { return true; }

std::uint32_t usable_cpu_count() {
  // The affinity mask covers the process's own processor group only.
  DWORD_PTR process = 0, system = 0;
  // A process with threads in several groups gets a mask of 0 and falls through to the count of
  // all processors.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    std::uint32_t count = 0;
    // Each turn clears the lowest set bit: 1011 becomes 1010, 1000, then 0, so the count is 3.
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++count;
    return count;
  }
  return static_cast<std::uint32_t>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

void trim_heap() {}

// ---- mappings

void Mapping::release() {
  if (data_ != nullptr) {
    // Each kind of memory has its own release call, and VirtualFree() wants the address
    // VirtualAlloc() gave, with size 0.
    if (of_file_) {
      ::UnmapViewOfFile(data_);
    } else {
      ::VirtualFree(data_, 0, MEM_RELEASE);
    }
  }
  data_ = nullptr;
  size_ = 0;
}

// PAGE_WRITECOPY and FILE_MAP_COPY keep writes private, so a handle open for reading is enough.
// The section takes the file's present size: an empty file, or a `size` beyond the end, fails here
// instead of at the first touch as on POSIX.
Mapping map_copy_on_write(const File& file, std::uint64_t size) {
  if (size == 0 || !fits_address_space(size)) return Mapping();
  // The view holds the section: its handle can go at once.
  HANDLE section = ::CreateFileMappingW(handle_of(file.handle_), nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  if (section == nullptr) return fail(Mapping());
  void* at = ::MapViewOfFile(section, FILE_MAP_COPY, 0, 0, static_cast<SIZE_T>(size));
  const DWORD error = ::GetLastError();
  ::CloseHandle(section);
  if (at == nullptr) {
    errno = errno_from(error);
    return Mapping();
  }
  return Mapping(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size), true);
}

Mapping map_anonymous(std::uint64_t size) {
  if (size == 0 || !fits_address_space(size)) return Mapping();
  // Committed at once, so a lack of memory shows here and not at the first write; the pages start
  // as zeros.
  void* at = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (at == nullptr) return fail(Mapping());
  return Mapping(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size), false);
}

// Large pages need a privilege few accounts hold: never asked for.
bool huge_pages_free(std::uint64_t) { return false; }
void advise_huge_pages(std::uint8_t*, std::size_t) {}

// Committed pages fault in cheaply enough; there is no call that writes them ahead.
void prefault(std::uint8_t*, std::size_t) {}

}  // namespace orvane::os
