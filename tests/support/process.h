// Child processes for tests: the agent itself, test peers (fake ordering
// service, virtual printer). Output goes to a log file that tests can wait on.
// Tests already run inside a loopback-only network namespace (scripts/netns-run.sh),
// and a child inherits it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class child_process {
 public:
  // Starts argv[0] with the arguments; stdout and stderr go to log_path.
  // env entries are added to (or replace) the test's own environment.
  child_process(std::vector<std::string> argv, const std::string& log_path,
                const std::map<std::string, std::string>& env = {});
  ~child_process();  // SIGKILLs and reaps the child if it still runs
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;  // everything written so far
  // Waits until the output contains text (after `from` bytes); true when found.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const;
  void signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal when killed, -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  int status_ = -1;
  bool reaped_ = false;
};

// Path of the built agent (bin/KestrovaClient).
std::string agent_path();
// Starts the agent headless with HOME=home and the given extra arguments.
std::vector<std::string> agent_argv(const std::vector<std::string>& extra);
// Counts non-overlapping occurrences of text in s.
size_t count_occurrences(const std::string& s, const std::string& text);
