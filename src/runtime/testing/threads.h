// Test helper: the threads of this process, as /proc/self/task lists them.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace cov::rt::testing {

// Threads of this process that have not begun to exit, of the given name
// (every one when it is empty). A thread that was joined can stay listed for
// a moment after the join returned: the kernel wakes the joiner as it clears
// the thread's id, before it takes the task away, and a busy machine widens
// that moment. By then the task is marked as exiting (PF_EXITING, in the
// flags of its stat), so it is not counted here.
inline int live_threads(std::string_view name = {}) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "tid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone since listed
    if (!name.empty() && std::string_view(stat).substr(open + 1, close - open - 1) != name)
      continue;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, then flags.
    std::istringstream fields(stat.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    unsigned long flags = 0;
    if (!(fields >> flags)) continue;
    n += (flags & kExiting) == 0;
  }
  ::closedir(d);
  return n;
}

}  // namespace cov::rt::testing
