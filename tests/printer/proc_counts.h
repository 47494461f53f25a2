// This process's threads and open sockets, counted from /proc/self: used by the
// discovery test and benchmark to show how much a sweep holds at once.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace proc_counts {

// Entries of dir (not starting with '.'); with sockets_only, only links to a socket.
inline int count_entries(const char* dir, bool sockets_only) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sockets_only) {
      char link[64];
      std::string path = std::string(dir) + "/" + e->d_name;
      ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
      if (len <= 0) continue;
      link[len] = '\0';
      if (strncmp(link, "socket:", 7) != 0) continue;
    }
    ++n;
  }
  closedir(d);
  return n;
}

inline int threads() { return count_entries("/proc/self/task", false); }
inline int sockets() { return count_entries("/proc/self/fd", true); }

}  // namespace proc_counts
