/*
 * Checks how a CPU limit is worked out from the text the kernel gives for cgroups, using tables of
 * literal strings and expected results. Two tests cover the arithmetic: quota over period, rounded
 * up to whole CPUs, with 0 for text that yields no limit. The third covers the step before it,
 * matching a process's cgroup list against its mount table to find the directory to read.
 */
#include "os/cpu_quota.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvane::os {
namespace {

TEST(CpuQuota, CpuMaxGivesWholeCpusRoundedUp) {
  struct Case {
    const char* text;
    std::uint32_t cpus;
  };
  // 250000 over 100000 is 2.5 and gives 3; 1000 over 100000 still gives 1, so a tiny quota is not
  // mistaken for the 0 of no limit. Malformed numbers, a missing or zero period and a quota too
  // large for 64 bits all give 0.
  const Case cases[] = {
      {"250000 100000\n", 3},
      {"200000 100000\n", 2},
      {"100000 100000", 1},
      {"1000 100000\n", 1},
      {"max 100000\n", 0},
      {"max\n", 0},
      {"", 0},
      {"\n", 0},
      {"0 100000\n", 0},
      {"100000 0\n", 0},
      {"-1 100000\n", 0},
      {"25x000 100000\n", 0},
      {"250000\n", 0},
      {"250000 1e5\n", 0},
      {"99999999999999999999999 100000\n", 0},
      {"1600000 100000\n", 16},
  };
  for (const Case& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuQuota, CfsQuotaOverPeriodRoundedUp) {
  struct Case {
    const char* quota;
    const char* period;
    std::uint32_t cpus;
  };
  // Here quota and period come as separate texts, and -1 is how cgroup v1 writes no limit. Only
  // whole numbers count: 2.5 over 1 gives 0, not 3.
  const Case cases[] = {
      {"250000\n", "100000\n", 3}, {"50000\n", "100000\n", 1}, {"300000\n", "100000\n", 3},
      {"-1\n", "100000\n", 0},     {"max\n", "100000\n", 0},   {"250000\n", "0\n", 0},
      {"", "100000\n", 0},         {"250000\n", "", 0},        {"2.5\n", "1\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpus_of_cfs_quota(c.quota, c.period), c.cpus) << '"' << c.quota << "\" over \"" << c.period << '"';
  }
}

constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CpuQuota, FindsTheCpuControllersDirectory) {
  struct Case {
    const char* what;
    const char* cgroup;
    const char* mountinfo;
    bool found;
    // Filled in the order path, mount, v2; path is the mount point itself or lies below it.
    CgroupCpuDir dir;
  };
  // The mount's root is stripped from the cgroup path and the rest appended to the mount point:
  // /docker/abc/inner under root /docker/abc becomes /sys/fs/cgroup/inner. A path outside that
  // root falls back to the mount point. Mountinfo writes a blank as octal \040.
  const Case cases[] = {
      {"v1 beside an unified hierarchy",
       "4:memory:/x\n2:cpu,cpuacct:/batch/job7\n0::/user.slice\n",
       kHybridMounts,
       true,
       {"/sys/fs/cgroup/cpu,cpuacct/batch/job7", "/sys/fs/cgroup/cpu,cpuacct", false}},
      {"v1 at the root",
       "2:cpu,cpuacct:/\n",
       kHybridMounts,
       true,
       {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu,cpuacct", false}},
      {"v2 only",
       "0::/system.slice/job.service\n",
       "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       true,
       {"/sys/fs/cgroup/system.slice/job.service", "/sys/fs/cgroup", true}},
      {"v2 in a container, its own cgroup the mount's root",
       "0::/docker/abc\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       true,
       {"/sys/fs/cgroup", "/sys/fs/cgroup", true}},
      {"v2 below the mount's root",
       "0::/docker/abc/inner\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       true,
       {"/sys/fs/cgroup/inner", "/sys/fs/cgroup", true}},
      {"v2 outside the mount's view",
       "0::/elsewhere\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       true,
       {"/sys/fs/cgroup", "/sys/fs/cgroup", true}},
      {"a blank in the mount point",
       "0::/a\n",
       "30 1 0:26 / /mnt/cg\\040root rw shared:1 - cgroup2 none rw\n",
       true,
       {"/mnt/cg root/a", "/mnt/cg root", true}},
      {"optional fields before the separator",
       "3:cpu:/a:b\n",
       "37 36 0:33 / /cg/cpu rw shared:9 master:2 - cgroup cgroup rw,cpu\n",
       true,
       {"/cg/cpu/a:b", "/cg/cpu", false}},
      {"cpuacct is not cpu", "2:cpuacct:/a\n", "37 36 0:33 / /cg/acct rw - cgroup cgroup rw,cpuacct\n", false, {}},
      {"v1 cpu not mounted, no unified line",
       "2:cpu:/a\n",
       "40 36 0:36 / /m rw - cgroup cgroup rw,memory\n",
       false,
       {}},
      {"unified line but no cgroup2 mount", "0::/a\n", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", false, {}},
      {"garbage", "no colons here\n", "garbage\n", false, {}},
      {"empty", "", "", false, {}},
  };
  for (const Case& c : cases) {
    CgroupCpuDir dir;
    // An assertion, because the fields compared below mean nothing after a wrong result; it ends
    // the test, so later rows do not run.
    ASSERT_EQ(find_cgroup_cpu_dir(c.cgroup, c.mountinfo, dir), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(dir.path, c.dir.path) << c.what;
    EXPECT_EQ(dir.mount, c.dir.mount) << c.what;
    EXPECT_EQ(dir.v2, c.dir.v2) << c.what;
  }
}

}  // namespace
}  // namespace orvane::os
