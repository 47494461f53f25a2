// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

class sandbox_dir {
 public:
  sandbox_dir();
  ~sandbox_dir();
  sandbox_dir(const sandbox_dir&) = delete;
  sandbox_dir& operator=(const sandbox_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One sandbox folder standing in for HOME for the whole test program: the first call
// creates it and points HOME at it. Call it during static initialisation, so that HOME
// is set before any test reads it.
const sandbox_dir& sandbox_home();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
