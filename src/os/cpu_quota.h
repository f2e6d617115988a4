// Reading a Linux cgroup's CPU quota: which directory holds the process's
// CPU controller, and how many CPUs its limit amounts to. Text in, numbers
// out, so that every kind of file a kernel writes can be tested anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::os {

struct CgroupCpuDir {
  std::string path;   // the process's cgroup in the controller's mount
  std::string mount;  // where the controller is mounted; limits above it are out of sight
  bool v2 = false;    // cpu.max rather than cpu.cfs_quota_us and cpu.cfs_period_us
};

// From /proc/self/cgroup and /proc/self/mountinfo: a cgroup v1 hierarchy
// with the "cpu" controller where there is one, else the unified (v2) one.
// False when neither is mounted where this process can see it.
bool find_cgroup_cpu_dir(const std::string& proc_cgroup, const std::string& mountinfo, CgroupCpuDir& out);

// CPUs a limit allows, rounded up (2.5 CPUs are 3); 0 for no limit and for
// text that is not one. cgroup v2 "cpu.max": "<quota> <period>" or "max ...".
std::uint32_t cpus_of_cpu_max(const std::string& cpu_max);
// cgroup v1: cpu.cfs_quota_us ("-1" for none) over cpu.cfs_period_us.
std::uint32_t cpus_of_cfs_quota(const std::string& quota_us, const std::string& period_us);

}  // namespace orvane::os
