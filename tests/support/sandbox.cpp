/*
 * Makes a uniquely named temporary folder under TMPDIR, or /tmp when TMPDIR is unset or empty, and
 * removes it recursively on destruction, ignoring errors. It also sets HOME to one such folder
 * once, and wraps whole-file reading, writing and existence checks.
 */
#include "support/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

sandbox_dir::sandbox_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kc-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

sandbox_dir::~sandbox_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const sandbox_dir& sandbox_home() {
  static sandbox_dir home;
  static const bool home_set = setenv("HOME", home.path().c_str(), 1) == 0;
  if (!home_set) throw std::runtime_error("setenv HOME failed");
  return home;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
