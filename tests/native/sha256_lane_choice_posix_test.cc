/*
 * Checks which lane kernel lane_kernel_for gives when OD_SHA256_LANES is set, when a force comes
 * before the first choice, and after a reset. EachValue builds the cases and run_child_case starts
 * this same executable once per case, with an adjusted environment and a filter that selects
 * InAFreshProcess alone. The child makes the real assertions; the parent reads its output through
 * a pipe and judges it by exit code and OK line. Without OD_SHA256_LANES, as in an ordinary run,
 * the child case skips itself.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sha256/sha256_backend.h"
#include "sha256_backends_test_support.h"

extern char** environ;

namespace orvane {
namespace {

constexpr char kChildCase[] = "LanesFromTheEnvironment.InAFreshProcess";

// OD_SHA256_LANES is read at the first choice of a process, so each value is
// tried in a run of this binary of its own, which runs this case alone.
TEST(LanesFromTheEnvironment, InAFreshProcess) {
  const char* value = std::getenv("OD_SHA256_LANES");
  if (value == nullptr) GTEST_SKIP() << "run by LanesFromTheEnvironment.EachValue with OD_SHA256_LANES set";
  // Stays null for a name that matches no kernel or one that cannot run here; the measured choice
  // is then expected.
  const LaneKernel* named = nullptr;
  for (const LaneKernel* k : compiled_lane_kernels()) {
    if (std::strcmp(k->name, value) == 0 && lane_kernel_usable(*k)) named = k;
  }
  const LaneKernel* portable = compiled_lane_kernels().front();
  // A force before the first choice outlives the environment.
  const bool force_first = std::getenv("ORVANE_TEST_FORCE_FIRST") != nullptr;
  if (force_first) {
    ASSERT_TRUE(force_lane_kernel(portable->name));
    named = portable;
  }
  for (const Sha256Backend* backend : available_backends()) {
    const LaneKernel& chosen = lane_kernel_for(*backend);
    if (named) {
      EXPECT_STREQ(chosen.name, named->name) << backend->kernel;
    } else {
      EXPECT_TRUE(is_measured_choice(*backend, chosen));
    }
  }
  // Reset goes back to the measured choice, not to the environment's.
  reset_lane_kernel();
  for (const Sha256Backend* backend : available_backends()) {
    EXPECT_TRUE(is_measured_choice(*backend, lane_kernel_for(*backend))) << "after reset";
  }
}

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

ChildRun run_child_case(const std::string& lanes, bool force_first) {
  std::vector<std::string> env;
  // Inherited settings are dropped so that only this case's values reach the child; 16 and 24 are
  // the prefix lengths with the equals sign.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OD_SHA256_LANES=", 16) != 0 && std::strncmp(*e, "ORVANE_TEST_FORCE_FIRST=", 24) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("OD_SHA256_LANES=" + lanes);
  if (force_first) env.emplace_back("ORVANE_TEST_FORCE_FIRST=1");
  // These pointers borrow the strings in env, so env must be complete before they are taken and
  // must outlive the spawn.
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);

  char exe[4096];
  // readlink writes no terminator, so one byte of the buffer is kept for it.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) throw std::runtime_error("readlink /proc/self/exe");
  exe[length] = '\0';
  std::string filter = std::string("--gtest_filter=") + kChildCase;
  char* argv[] = {exe, filter.data(), nullptr};

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; standard error still goes where the
  // parent's does.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildRun run;
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    // A read of 0 comes only when no write end is left open, hence the parent's close above.
    // Draining before waitpid keeps a child with much output from blocking on a full pipe.
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      run.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  // posix_spawn returns its error number instead of setting errno; throwing waits until both pipe
  // ends are closed.
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal maps to 128 plus its number, so an abort (6) gives 134 and cannot pass for
  // success.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Every kernel's name, usable here or not, names no kernel at all, and a
// force before the first choice.
TEST(LanesFromTheEnvironment, EachValue) {
  struct Case {
    std::string lanes;
    bool force_first;
  };
  std::vector<Case> cases = {{"", false}, {"no-such-kernel", false}, {"avx2", false}};
  for (const LaneKernel* k : compiled_lane_kernels()) cases.push_back({k->name, false});
  // One forced case, with the first usable kernel that is not portable: the variable then names
  // another kernel than the forced one, so the child can tell which won.
  for (const LaneKernel* k : compiled_lane_kernels()) {
    if (k != compiled_lane_kernels().front() && lane_kernel_usable(*k)) {
      cases.push_back({k->name, true});
      break;
    }
  }
  for (const Case& c : cases) {
    const ChildRun run = run_child_case(c.lanes, c.force_first);
    // A case that did not run at all would also exit with 0.
    const bool passed = run.output.find(std::string("[       OK ] ") + kChildCase) != std::string::npos;
    EXPECT_TRUE(run.exit_code == 0 && passed)
        << "OD_SHA256_LANES=\"" << c.lanes << "\"" << (c.force_first ? ", forced first" : "") << ", exit "
        << run.exit_code << ":\n"
        << run.output;
  }
}

}  // namespace
}  // namespace orvane
