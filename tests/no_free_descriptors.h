// Runs out of descriptors on purpose: every open fails with EMFILE while one lives.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <set>

namespace orvane::testing_support {

// While alive, every open fails with EMFILE: the descriptor limit is the lowest free one.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    std::set<int> in_use;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') in_use.insert(std::atoi(e->d_name));
      in_use.erase(dirfd(d));
      closedir(d);
    }
    int lowest_free = 0;
    while (in_use.count(lowest_free)) ++lowest_free;
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

}  // namespace orvane::testing_support
