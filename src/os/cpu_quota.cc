/*
 * Turns the text of the kernel's cgroup files into a directory and a CPU count, opening no file
 * itself. find_cgroup_cpu_dir takes the process's cgroup path from the first text, looks up the
 * matching mount in the second and joins the two into the directory whose limit files matter. The
 * contents of those files then go to cpus_of_cpu_max or cpus_of_cfs_quota, as the v2 flag tells.
 * Both parse strictly and share one rounding step, so text that is not a limit ends as 0.
 */
#include "os/cpu_quota.h"

#include <cstddef>
#include <limits>
#include <sstream>
#include <vector>

namespace orvane::os {
namespace {

// A whole line of decimal digits, nothing else but surrounding blanks.
bool parse_count(const std::string& text, std::uint64_t& value) {
  std::size_t i = text.find_first_not_of(" \t\n");
  const std::size_t end = text.find_last_not_of(" \t\n");
  if (i == std::string::npos) return false;
  value = 0;
  for (; i <= end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // Checked before multiplying, so value * 10 + 9 still fits; a few numbers just below the
    // 64-bit maximum are refused too.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::uint32_t cpus_of(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return 0;
  // Rounds up without the overflow that quota + period - 1 could have: 250000 over 100000 gives 2
  // + 1 = 3.
  const std::uint64_t cpus = quota / period + (quota % period != 0);
  // A count too large for 32 bits is reported as no limit instead of being cut to a small number.
  return cpus > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(cpus);
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(by, start);
    // Empty pieces are kept, so field positions hold and even empty text gives one part.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Mount point and root of the first mount of `fstype` whose super options
// name `option` (any option when empty).
bool find_mount(const std::string& mountinfo, const std::string& fstype, const std::string& option, std::string& root,
                std::string& point) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = split(line, ' ');
    // A varying number of optional fields precedes the lone "-", so the file system type can only
    // be found relative to it.
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 > fields.size()) continue;
    if (fields[dash + 1] != fstype) continue;
    if (!option.empty()) {
      bool named = false;
      for (const std::string& o : split(fields[dash + 3], ',')) named = named || o == option;
      if (!named) continue;
    }
    // Unescaped only after the split, since a decoded blank would otherwise shift the fields.
    root = unescape(fields[3]);
    point = unescape(fields[4]);
    return true;
  }
  return false;
}

// The cgroup's path seen from the mount: a container's mount shows its own
// cgroup as the root.
std::string join_below(const std::string& point, const std::string& root, const std::string& cgroup) {
  std::string rest = cgroup;
  // The match must end at a path boundary: root /a/b fits /a/b/c, which leaves /c, but not /a/bc.
  if (root != "/" && rest.compare(0, root.size(), root) == 0 &&
      (rest.size() == root.size() || rest[root.size()] == '/')) {
    rest = rest.substr(root.size());
  } else if (root != "/") {
    rest.clear();  // outside the mount's view: the mount's root is as near as it gets
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!rest.empty() && rest.front() != '/') rest.insert(0, "/");
  return point + rest;
}

}  // namespace

bool find_cgroup_cpu_dir(const std::string& proc_cgroup, const std::string& mountinfo, CgroupCpuDir& out) {
  std::string v1_path, v2_path;
  bool v1 = false, v2 = false;
  std::istringstream lines(proc_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "<hierarchy id>:<controllers>:<path>"; the path may itself hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The unified hierarchy's line has id 0 and no controllers, as in "0::/user.slice".
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      v2 = true;
      v2_path = path;
      continue;
    }
    for (const std::string& c : split(controllers, ',')) {
      if (c == "cpu") {
        v1 = true;
        v1_path = path;
      }
    }
  }
  std::string root, point;
  // A v1 path without a visible v1 mount falls through to v2.
  if (v1 && find_mount(mountinfo, "cgroup", "cpu", root, point)) {
    out = {join_below(point, root, v1_path), point, false};
    return true;
  }
  if (v2 && find_mount(mountinfo, "cgroup2", "", root, point)) {
    out = {join_below(point, root, v2_path), point, true};
    return true;
  }
  return false;
}

std::uint32_t cpus_of_cpu_max(const std::string& cpu_max) {
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string::npos) return 0;
  std::uint64_t quota = 0, period = 0;
  // "max" fails as a number and so gives 0; the newline ending the period is skipped as a blank.
  if (!parse_count(cpu_max.substr(0, blank), quota) || !parse_count(cpu_max.substr(blank + 1), period)) return 0;
  return cpus_of(quota, period);
}

std::uint32_t cpus_of_cfs_quota(const std::string& quota_us, const std::string& period_us) {
  std::uint64_t quota = 0, period = 0;
  // The minus sign of "-1" is not a digit, so an unlimited quota ends here.
  if (!parse_count(quota_us, quota) || !parse_count(period_us, period)) return 0;
  return cpus_of(quota, period);
}

}  // namespace orvane::os
