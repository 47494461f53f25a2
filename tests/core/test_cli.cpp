// The agent as a real process: command line, start-up, single instance, signals, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

namespace {

// No display: tray mode falls back to headless mode in every test here.
const bool no_display = [] {
  // This lambda runs at static initialisation, before any test, so every child process inherits an
  // environment with no display variables.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return true;
}();

// Upper bound for the waits on start-up output.
constexpr auto kStart = 30s;  // generous: sanitizer builds start slowly
// Upper bound for each wait on a child's exit.
constexpr auto kStop = 30s;

// One agent with HOME in a sandbox of its own.
class Agent : public ::testing::Test {
 protected:
  // env is taken by value, so HOME can be added without touching the caller's map; emplace keeps a
  // HOME the caller already supplied.
  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& log_name = "agent.log",
                                       std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home.path());
    return std::make_unique<child_process>(argv, home.file(log_name), env);
  }
  std::unique_ptr<child_process> start_headless(const std::vector<std::string>& extra = {},
                                                const std::string& log_name = "agent.log") {
    return start(agent_argv(extra), log_name);
  }
  // Waits for the headless run phase; the service is up once it logged "Service starting...".
  static void wait_running(child_process& p) {
    ASSERT_TRUE(p.wait_for_output("Service starting...", kStart)) << p.output();
  }
  // The agent keeps its configuration and lock file in this folder under the sandboxed HOME.
  std::string data_dir() const { return home.path() + "/.kestrova-client"; }

  sandbox_dir home;
};

// The cases show that the first of --version or --help decides the output, unknown flags before
// them are ignored, and the exit status is 0 each time.
TEST_F(Agent, VersionAndHelpPrintAndExitAtOnce) {
  const std::string version = "KestrovaClient 0.1.0\n";
  const std::string usage = "Usage: KestrovaClient [--headless] [--config path.json] [--version]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, version},
      {{"--headless", "--version"}, version},
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--version", "--help"}, version},  // later arguments are not examined
      {{"--frobnicate", "-h", "--version"}, usage},
  };
  // Gives each run its own log file name.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv{agent_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    auto p = start(argv, "v" + std::to_string(n++) + ".log");
    EXPECT_EQ(p->wait_exit(kStop), 0);
    EXPECT_EQ(p->output(), c.out);
  }
  // No case may create the default configuration.
  EXPECT_FALSE(file_exists(data_dir() + "/config.json")) << "--version and --help load no configuration";
}

// "--config" consumes the next argument, even "--version" (a relative path here).
TEST_F(Agent, ConfigFollowedByVersionIsAConfigPath) {
  // The working directory is changed only around the start, so the relative path "--version"
  // resolves inside the sandbox and the test process gets its own directory back at once.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());  // the agent inherits it
  auto p = start({agent_path(), "--headless", "--config", "--version"});
  std::filesystem::current_path(cwd);
  wait_running(*p);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(kStop), 0);
  EXPECT_NE(p->output().find("creating defaults at --version\n"), std::string::npos) << p->output();
  EXPECT_TRUE(file_exists(home.file("--version")));
}

// Every line follows "HH:MM:SS [tag] LEVEL: message"; the start follows the documented order.
TEST_F(Agent, HeadlessStartLogAndSigterm) {
  // The unknown flag must not stop the agent from starting.
  auto p = start_headless({"--some-unknown-flag"});
  wait_running(*p);
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait_exit(kStop), 0) << p->output();
  std::string out = p->output();

  std::istringstream lines(out);
  std::string line;
  // Accepted tags are lower case with underscores or dashes; any other line, blank ones included,
  // fails the match.
  const std::regex format(R"(\d\d:\d\d:\d\d \[[a-z_-]+\] (DEBUG|INFO|WARN|ERROR): .*)");
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, format)) << line;
  // DEBUG lines are not expected at the default level.
  EXPECT_EQ(out.find(" DEBUG: "), std::string::npos);

  const std::string config = data_dir() + "/config.json";
  const std::vector<std::string> in_order = {
      "[config] INFO: No config file found, creating defaults at " + config + "\n",
      "[config] INFO: Config saved to " + config + "\n",
      "[main] INFO: KestrovaClient 0.1.0 starting...\n",
      "[main] INFO: Running in headless mode\n",
      "[main] INFO: First run — configure at http://localhost:8742\n",
      "[service] INFO: Service starting...\n",
      "[service] INFO: Service stopping...\n",
      "[main] INFO: Goodbye\n",
  };
  // Each search starts after the previous match, so the lines must appear in this order, though
  // other lines may come between them.
  size_t at = 0;
  for (const auto& text : in_order) {
    size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << out;
    at = found + text.size();
  }
  // Shutdown is logged exactly once even though SIGTERM reaches the agent while it is running.
  EXPECT_EQ(count_occurrences(out, "Goodbye"), 1u);
  EXPECT_TRUE(file_exists(config));
  EXPECT_TRUE(file_exists(data_dir() + "/client.lock"));
}

TEST_F(Agent, SigintAlsoEndsTheAgent) {
  auto p = start_headless();
  wait_running(*p);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait_exit(kStop), 0);
  EXPECT_NE(p->output().find("[main] INFO: Goodbye"), std::string::npos);
}

TEST_F(Agent, PairedAgentHasNoFirstRunLine) {
  // A configuration with server URL, restaurant and key counts as paired. The port-9 URL only has
  // to be present; the agent has no service to reach.
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() + "/config.json",
             R"({"server":{"url":"ws://127.0.0.1:9/","restaurant_id":"r","api_key":"k"},"dashboard":{"port":8750}})");
  auto p = start_headless();
  wait_running(*p);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(kStop), 0);
  EXPECT_NE(p->output().find("Config loaded from"), std::string::npos);
  EXPECT_EQ(p->output().find("First run"), std::string::npos);
}

TEST_F(Agent, FirstRunLineNamesTheConfiguredPort) {
  std::filesystem::create_directories(data_dir());
  // A configuration with only a dashboard port is still a first run, and the hint uses that port
  // instead of 8742.
  write_file(data_dir() + "/config.json", R"({"dashboard":{"port":8751}})");
  auto p = start_headless();
  wait_running(*p);
  EXPECT_NE(p->output().find("[main] INFO: First run — configure at http://localhost:8751\n"), std::string::npos)
      << p->output();
}

TEST_F(Agent, ConfigOptionChoosesTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::string expected_file;
  } cases[] = {
      {{"--config", home.file("a.json"), "--config", home.file("b.json")}, home.file("b.json")},  // last one wins
      {{"--config"}, data_dir() + "/config.json"},  // no value: the default path
  };
  // Gives each case its own log file.
  int n = 0;
  for (const auto& c : cases) {
    auto p = start_headless(c.args, "c" + std::to_string(n++) + ".log");
    wait_running(*p);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(kStop), 0);
    EXPECT_NE(p->output().find("creating defaults at " + c.expected_file + "\n"), std::string::npos) << p->output();
    EXPECT_TRUE(file_exists(c.expected_file));
  }
  // The earlier --config value is never used, so a.json is not created.
  EXPECT_FALSE(file_exists(home.file("a.json")));
}

TEST_F(Agent, BrokenConfigIsKeptAndTheAgentRunsOnDefaults) {
  std::filesystem::create_directories(data_dir());
  const std::string config = data_dir() + "/config.json";
  // An unterminated object, so parsing fails.
  write_file(config, "{");
  auto p = start_headless();
  wait_running(*p);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(kStop), 0);
  std::string out = p->output();
  EXPECT_NE(out.find("[config] ERROR: Failed to parse config JSON"), std::string::npos) << out;
  EXPECT_NE(out.find("First run — configure at http://localhost:8742"), std::string::npos);
  // The agent runs on defaults but must not overwrite the broken file.
  EXPECT_EQ(read_file(config), "{");
}

TEST_F(Agent, UnwritableConfigFolderIsReportedAndTheAgentRuns) {
  // A plain file where the configuration folder should be makes the save fail.
  write_file(home.file("notadir"), "a file, not a folder");
  const std::string config = home.file("notadir") + "/config.json";
  auto p = start_headless({"--config", config});
  wait_running(*p);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(kStop), 0);
  EXPECT_NE(p->output().find("[config] ERROR: Cannot write config to " + config + "\n"), std::string::npos)
      << p->output();
}

TEST_F(Agent, SecondInstanceExitsQuietlyAndTheLockOutlivesAKill) {
  auto first = start_headless({}, "first.log");
  wait_running(*first);

  // The second instance sees the lock and exits with status 0 without logging anything from
  // [main].
  auto second = start_headless({}, "second.log");
  EXPECT_EQ(second->wait_exit(kStop), 0);
  // Only the configuration load, which comes before the lock, says anything.
  EXPECT_EQ(second->output().find("[main]"), std::string::npos) << second->output();
  // One newline means exactly one log line, the one from the configuration load.
  EXPECT_EQ(count_occurrences(second->output(), "\n"), 1u) << second->output();
  EXPECT_TRUE(first->running());

  first->signal(SIGKILL);
  // child_process reports death by signal as 128 plus the signal number, here SIGKILL.
  EXPECT_EQ(first->wait_exit(kStop), 128 + SIGKILL);
  // A killed agent leaves the lock file behind, and the third start below must still succeed, so
  // the file existing alone does not block a new instance.
  ASSERT_TRUE(file_exists(data_dir() + "/client.lock"));

  auto third = start_headless({}, "third.log");
  wait_running(*third);
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait_exit(kStop), 0);
}

// Started without --headless, a second instance opens the running agent's dashboard instead of
// exiting silently.
TEST_F(Agent, SecondInstanceInTrayModeOpensTheDashboard) {
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() + "/config.json", R"({"dashboard":{"port":8799}})");
  auto first = start_headless({}, "first.log");
  wait_running(*first);

  // A stand-in for xdg-open that records the URL it was given.
  const std::string bin = home.file("bin");
  std::filesystem::create_directories(bin);
  // The script writes to a temporary name and then renames it, so the polling loop below never
  // reads a half-written file.
  write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KC_OPENED.tmp\" && mv \"$KC_OPENED.tmp\" \"$KC_OPENED\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = getenv("PATH");
  // The script folder is put first in PATH so the agent finds it there; /usr/bin:/bin is used if
  // PATH is unset.
  auto second = start({agent_path()}, "second.log",
                      {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"KC_OPENED", home.file("opened")}});
  EXPECT_EQ(second->wait_exit(kStop), 0);
  EXPECT_EQ(second->output().find("[main]"), std::string::npos) << second->output();
  // The file is written by another process after the agent exits, so it is polled every 20 ms for
  // up to 10 s.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!file_exists(home.file("opened")) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(home.file("opened")), "http://localhost:8799\n");
}

TEST_F(Agent, TrayModeWithoutADisplayRunsHeadless) {
  // Without --headless and without a display, the agent must warn and then fall back to headless
  // mode, in that order.
  auto p = start({agent_path()});
  ASSERT_TRUE(p->wait_for_output("Service starting...", kStart)) << p->output();
  std::string out = p->output();
  size_t warn = out.find("[main] WARN: No desktop tray available");
  size_t headless = out.find("[main] INFO: Running in headless mode");
  EXPECT_NE(warn, std::string::npos) << out;
  EXPECT_NE(headless, std::string::npos);
  EXPECT_LT(warn, headless);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(kStop), 0);
}

}  // namespace
