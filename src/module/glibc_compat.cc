// Lets the module built here load on glibc 2.17. The linker redirects every
// reference to a function newer than that (ours and the static libstdc++'s,
// through -Wl,--wrap) to the replacements below, which call what glibc 2.17
// already exported. Only the x86_64 release module links this file.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

// The stat family was reached through these before glibc 2.33; 1 is
// _STAT_VER_LINUX, the x86_64 layout of struct stat (and stat64).
int orvane_old_fxstat(int, int, struct stat*);
int orvane_old_xstat(int, const char*, struct stat*);
int orvane_old_lxstat(int, const char*, struct stat*);
int orvane_old_fxstatat(int, int, const char*, struct stat*, int);
__asm__(".symver orvane_old_fxstat,__fxstat@GLIBC_2.2.5");
__asm__(".symver orvane_old_xstat,__xstat@GLIBC_2.2.5");
__asm__(".symver orvane_old_lxstat,__lxstat@GLIBC_2.2.5");
__asm__(".symver orvane_old_fxstatat,__fxstatat@GLIBC_2.4");

int __wrap_fstat(int fd, struct stat* st) { return orvane_old_fxstat(1, fd, st); }
int __wrap_fstat64(int fd, struct stat* st) { return orvane_old_fxstat(1, fd, st); }
int __wrap_stat(const char* path, struct stat* st) { return orvane_old_xstat(1, path, st); }
int __wrap_lstat(const char* path, struct stat* st) { return orvane_old_lxstat(1, path, st); }
int __wrap_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return orvane_old_fxstatat(1, dirfd, path, st, flags);
}
// With 64-bit file offsets the headers name the 64 forms; on x86_64 they
// take the same struct.
int __wrap_stat64(const char* path, struct stat* st) { return orvane_old_xstat(1, path, st); }
int __wrap_lstat64(const char* path, struct stat* st) { return orvane_old_lxstat(1, path, st); }
int __wrap_fstatat64(int dirfd, const char* path, struct stat* st, int flags) {
  return orvane_old_fxstatat(1, dirfd, path, st, flags);
}

// glibc 2.34 moved the thread functions from libpthread into libc under a
// new version; the old version names the same code (libpthread.so.0 is a
// dependency of the module, so it is there on older systems).
int orvane_old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int orvane_old_pthread_join(pthread_t, void**);
int orvane_old_pthread_detach(pthread_t);
int orvane_old_pthread_once(pthread_once_t*, void (*)());
int orvane_old_pthread_key_create(pthread_key_t*, void (*)(void*));
int orvane_old_pthread_key_delete(pthread_key_t);
void* orvane_old_pthread_getspecific(pthread_key_t);
int orvane_old_pthread_setspecific(pthread_key_t, const void*);
__asm__(".symver orvane_old_pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_join,pthread_join@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_detach,pthread_detach@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_once,pthread_once@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_key_create,pthread_key_create@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_key_delete,pthread_key_delete@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_getspecific,pthread_getspecific@GLIBC_2.2.5");
__asm__(".symver orvane_old_pthread_setspecific,pthread_setspecific@GLIBC_2.2.5");

int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  return orvane_old_pthread_create(t, a, f, arg);
}
int __wrap_pthread_join(pthread_t t, void** r) { return orvane_old_pthread_join(t, r); }
int __wrap_pthread_detach(pthread_t t) { return orvane_old_pthread_detach(t); }
int __wrap_pthread_once(pthread_once_t* o, void (*f)()) { return orvane_old_pthread_once(o, f); }
int __wrap_pthread_key_create(pthread_key_t* k, void (*d)(void*)) { return orvane_old_pthread_key_create(k, d); }
int __wrap_pthread_key_delete(pthread_key_t k) { return orvane_old_pthread_key_delete(k); }
void* __wrap_pthread_getspecific(pthread_key_t k) { return orvane_old_pthread_getspecific(k); }
int __wrap_pthread_setspecific(pthread_key_t k, const void* v) { return orvane_old_pthread_setspecific(k, v); }

// std::condition_variable waits on the steady clock through this (2.30).
// The condition variables use the realtime clock, so the deadline is moved
// onto it, as libstdc++ itself does where the call is missing; callers
// check their steady deadline again after waking.
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  timespec now_mono{}, now_real{};
  clock_gettime(CLOCK_MONOTONIC, &now_mono);
  clock_gettime(CLOCK_REALTIME, &now_real);
  std::int64_t ns = (deadline->tv_sec - now_mono.tv_sec) * 1000000000LL + (deadline->tv_nsec - now_mono.tv_nsec);
  if (ns < 0) ns = 0;
  ns += now_real.tv_nsec;
  timespec real{};
  real.tv_sec = now_real.tv_sec + static_cast<time_t>(ns / 1000000000LL);
  real.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return pthread_cond_timedwait(cond, mutex, &real);
}

// The shared libstdc++ reads this (2.32) to skip atomic reference counts in
// a single-threaded process; never claiming so only keeps them atomic.
char __wrap___libc_single_threaded = 0;

}  // extern "C"

namespace {

// The kernel's random bytes (getrandom, else /dev/urandom on kernels before
// 3.17); false when neither gives them.
bool fill_random(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const long n = syscall(SYS_getrandom, out + done, length - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == length) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < length) {
    const ssize_t n = read(fd, out + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
  return done == length;
}

}  // namespace

extern "C" {

// fcntl64 (2.28) is fcntl where off_t is 64 bits wide already; glibc's own
// fcntl takes its optional argument as a pointer-sized word too.
int orvane_old_fcntl(int, int, ...);
__asm__(".symver orvane_old_fcntl,fcntl@GLIBC_2.2.5");

int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return orvane_old_fcntl(fd, cmd, arg);
}

// std::random_device in the static libstdc++ (getentropy 2.25, arc4random 2.36).
int __wrap_getentropy(void* buffer, std::size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  if (!fill_random(buffer, length)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  if (!fill_random(&value, sizeof value)) std::abort();  // glibc's arc4random cannot fail either
  return value;
}

}  // extern "C"
