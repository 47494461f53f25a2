/*
 * Starts a test peer with fork and execve, its stdout and stderr going to a log file, stdin to
 * /dev/null, and the child in its own process group. No pipe is kept: output and wait_for_output
 * reread the whole log file on every call. wait_exit polls waitpid without blocking and caches the
 * status once reaped, after which signal and the destructor leave the pid alone.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

extern char** environ;

child_process::child_process(std::vector<std::string> argv, const std::string& log_path,
                             const std::map<std::string, std::string>& env)
    : log_path_(log_path) {
  // O_CLOEXEC keeps the log descriptor out of the new program; the child's dup2 copies onto 1 and
  // 2 do not carry the flag.
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log_path);
  std::vector<std::string> envs;
  // Names present in env are skipped here and appended from env below, so env both adds and
  // replaces variables.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto name = kv.substr(0, kv.find('='));
    if (!env.count(name)) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The char* arrays point into argv and envs, which live until execve, and are built before fork
  // so the child allocates nothing.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    setpgid(0, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails; wait_exit then reports 127.
    _exit(127);
  }
  close(fd);
}

child_process::~child_process() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string child_process::output() const { return read_file(log_path_); }

bool child_process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                    size_t from) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    std::string out = output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void child_process::signal(int sig) {
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

int child_process::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // For example, SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool child_process::running() {
  if (reaped_) return false;
  return wait_exit(std::chrono::milliseconds(0)) == -1;
}

std::string agent_path() { return std::string(KC_BIN_DIR) + "/KestrovaClient"; }

std::vector<std::string> agent_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> v{agent_path(), "--headless"};
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

size_t count_occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  // Searching resumes after the whole match, so "aa" in "aaaa" counts 2.
  for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + text.size())) ++n;
  return n;
}
