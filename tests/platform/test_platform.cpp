/*
 * Tests the platform layer, mostly by running platform_probe in a child process, so that
 * per-process state such as the lock and the computed folders starts fresh for each case. Results
 * come back as the probe's standard output and are compared as exact strings. The cases cover the
 * config folder under HOME, the executable's folder and its length limit, the single-instance
 * lock, raising the open-file limit, and starting a browser through an xdg-open found on PATH. The
 * browser tests change PATH and other variables of the test process itself, and two of them
 * restore PATH at their end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

namespace {

// The probe's exit status from wait_exit and everything it printed.
struct probe_result {
  int status;
  std::string out;
};

// Runs the probe (or a copy of it) to its end.
probe_result run_probe(const sandbox_dir& dir, std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}, const std::string& exe = PLATFORM_PROBE) {
  // A counter shared by all calls gives each run its own log file. The program path is put in
  // front of args, so callers pass only the probe's arguments.
  static int n = 0;
  args.insert(args.begin(), exe);
  child_process p(args, dir.file("probe-" + std::to_string(n++) + ".log"), env);
  int status = p.wait_exit(20s);
  return {status, p.output()};
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A HOME of more than 600 characters yields only its first 511, and the folder name is then
// dropped entirely.
TEST(PlatformConfigDir, FolderUnderHome) {
  sandbox_dir dir;
  std::string long_home = dir.path() + "/" + std::string(600, 'h');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"HOME set", {"config-dir"}, {{"HOME", dir.path()}}, dir.path() + "/.kestrova-client"},
      {"HOME unset", {"--unset-home", "config-dir"}, {}, "/tmp/.kestrova-client"},
      {"HOME too long is cut", {"config-dir"}, {{"HOME", long_home}}, long_home.substr(0, 511)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_result r = run_probe(dir, c.args, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected + "\n");
  }
  // Only the HOME-set case can have made this folder, so its existence shows that the lookup
  // creates it.
  EXPECT_TRUE(is_dir(dir.path() + "/.kestrova-client")) << "created on first use";
  EXPECT_TRUE(is_dir("/tmp/.kestrova-client"));
}

// The probe copied to a folder whose full path has the given length.
std::string copy_probe_to_path_of_length(const sandbox_dir& dir, size_t length) {
  std::string folder = dir.path();
  const std::string name = "/probe";
  // Nest folders of at most 200 characters until only the file name is missing.
  size_t remaining = length - folder.size() - name.size();
  // With 202 left, a 201 segment would leave 1, so it shrinks to 200 and a final "/d" takes the
  // last 2.
  while (remaining > 0) {
    size_t seg = std::min<size_t>(remaining, 201);  // a slash and the folder's name
    if (remaining - seg == 1) seg -= 1;              // never leave a lone slash
    folder += "/" + std::string(seg - 1, 'd');
    remaining -= seg;
  }
  std::filesystem::create_directories(folder);
  std::string path = folder + name;
  // The loop's arithmetic assumes length exceeds the sandbox path plus "/probe"; the size check
  // confirms the result.
  EXPECT_EQ(path.size(), length);
  std::filesystem::copy_file(PLATFORM_PROBE, path);
  chmod(path.c_str(), 0755);
  return path;
}

TEST(PlatformExeDir, FolderOfTheRunningProgram) {
  sandbox_dir dir;
  std::string probe = PLATFORM_PROBE;
  probe_result r = run_probe(dir, {"exe-dir"});
  EXPECT_EQ(r.out, probe.substr(0, probe.rfind('/')) + "\n");

  std::string fits = copy_probe_to_path_of_length(dir, 511);
  r = run_probe(dir, {"exe-dir"}, {}, fits);
  EXPECT_EQ(r.out, fits.substr(0, fits.rfind('/')) + "\n") << "511 characters fit with the terminating zero";

  std::string too_long = copy_probe_to_path_of_length(dir, 512);
  r = run_probe(dir, {"exe-dir"}, {}, too_long);
  // 512 characters no longer fit, and the result falls back to ".".
  EXPECT_EQ(r.out, ".\n");
}

TEST(PlatformLock, SecondInstanceIsRefusedUntilTheFirstDies) {
  sandbox_dir dir;
  std::map<std::string, std::string> env{{"HOME", dir.path()}};
  child_process first({PLATFORM_PROBE, "lock", "hold"}, dir.file("first.log"), env);
  ASSERT_TRUE(first.wait_for_output("lock=", 10s));
  // lock=0 means the lock was obtained; the second probe's lock=1 means another live instance
  // holds it.
  EXPECT_EQ(first.output(), "lock=0\n");

  probe_result second = run_probe(dir, {"lock"}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "lock=1\n");
  EXPECT_TRUE(first.running());

  // SIGKILL leaves no chance to clean up, and the lock file stays on disk. The third probe still
  // gets the lock, so the lock follows the living process, not the file's existence. wait_exit
  // reports a death by signal as 128 plus the signal number.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit(10s), 128 + SIGKILL);
  EXPECT_TRUE(file_exists(dir.path() + "/.kestrova-client/client.lock"));
  probe_result third = run_probe(dir, {"lock"}, env);
  EXPECT_EQ(third.out, "lock=0\n");
}

TEST(PlatformLock, WithoutHomeTheLockLiesUnderTmp) {
  sandbox_dir dir;
  probe_result r = run_probe(dir, {"--unset-home", "lock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(file_exists("/tmp/.kestrova-client/client.lock"));
}

TEST(PlatformLock, UnopenableLockFileWarnsAndContinues) {
  sandbox_dir dir;
  std::string lock = dir.path() + "/.kestrova-client/client.lock";
  // The warning must appear and the probe must still report lock=0, so startup goes on.
  std::filesystem::create_directories(lock);  // a folder cannot be opened read-write
  probe_result r = run_probe(dir, {"lock"}, {{"HOME", dir.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[platform] WARN: Failed to open lock file " + lock + "; continuing startup\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("lock=0\n"), std::string::npos);
}

// A soft limit below 1024 is raised to 1024 when the hard limit allows, and capped at the hard
// limit otherwise (256/512 gives 512). A higher soft limit is left as it is. The hard limit never
// changes and rc is 0 in every case.
TEST(PlatformFdLimit, RaisedToAThousandAndTwentyFourNeverLowered) {
  sandbox_dir dir;
  struct Case {
    const char* soft;
    const char* hard;
    const char* expected;
  } cases[] = {
      {"256", "10240", "rc=0 soft=1024 hard=10240\n"},
      {"4096", "10240", "rc=0 soft=4096 hard=10240\n"},
      {"256", "512", "rc=0 soft=512 hard=512\n"},
      {"1024", "1024", "rc=0 soft=1024 hard=1024\n"},
  };
  for (const auto& c : cases) {
    probe_result r = run_probe(dir, {"fd-limit", c.soft, c.hard});
    EXPECT_EQ(r.out, c.expected) << c.soft << "/" << c.hard;
  }
}

// A stand-in for xdg-open that records its arguments, one per line, after their count.
void write_fake_opener(const sandbox_dir& dir) {
  // The script writes the argument count, then each argument on its own line, into a .tmp file and
  // renames it. wait_for_file therefore never sees a half-written file. KC_OPENER_SLEEP keeps the
  // opener alive afterwards.
  write_file(dir.file("xdg-open"),
             "#!/bin/sh\n"
             "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$KC_OPENER_OUT.tmp\"\n"
             "mv \"$KC_OPENER_OUT.tmp\" \"$KC_OPENER_OUT\"\n"
             "if [ -n \"$KC_OPENER_SLEEP\" ]; then sleep \"$KC_OPENER_SLEEP\"; fi\n");
  chmod(dir.file("xdg-open").c_str(), 0755);
}

// Polls every 10 ms and gives up once the timeout has passed.
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!file_exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(PlatformBrowser, OpensTheUrlAsOneArgumentWithoutAShellOrAZombie) {
  sandbox_dir dir;
  write_fake_opener(dir);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  setenv("KC_OPENER_OUT", dir.file("args").c_str(), 1);
  // The URL holds an ampersand, a semicolon, $(...) and quotes. Passed through a shell, it would
  // create the pwned files or split into several arguments.
  const std::string url = "http://localhost:8742/?a=1&b=2;touch " + dir.file("pwned") + " $(touch " +
                          dir.file("pwned2") + ") 'q' \"d\"";
  platform_open_browser(url.c_str());

  // The intermediate child is reaped; the opener belongs to init, not to us.
  errno = 0;
  // ECHILD from waitpid(-1) means the test process has no children left, not even a zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(wait_for_file(dir.file("args"), 10s));
  // A count of 1 followed by the URL unchanged shows it arrived as exactly one argument.
  EXPECT_EQ(read_file(dir.file("args")), "1\n" + url + "\n");
  EXPECT_FALSE(file_exists(dir.file("pwned")));
  EXPECT_FALSE(file_exists(dir.file("pwned2")));
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("KC_OPENER_OUT");
}

TEST(PlatformBrowser, MissingOpenerIsHarmless) {
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  platform_open_browser("http://localhost:1");
  setenv("PATH", old_path.c_str(), 1);
  errno = 0;
  // Even when no opener is found, no child process is left behind.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A browser started by the agent must not keep the agent's lock once the agent is gone.
TEST(PlatformBrowser, OpenerDoesNotInheritTheLock) {
  sandbox_dir dir;
  write_fake_opener(dir);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  std::map<std::string, std::string> env{{"HOME", dir.path()},
                                         {"PATH", dir.path() + ":" + old_path},
                                         {"KC_OPENER_OUT", dir.file("args")},
                                         {"KC_OPENER_SLEEP", "3"}};
  // The opener sleeps 3 seconds, so it is still running after the first probe exits. The second
  // probe getting lock=0 shows the opener did not keep the lock.
  probe_result first = run_probe(dir, {"lock-and-browser", "http://localhost:8742"}, env);
  EXPECT_EQ(first.out, "lock=0\nopened\n");
  ASSERT_TRUE(wait_for_file(dir.file("args"), 10s));  // the opener now runs (and sleeps)
  probe_result second = run_probe(dir, {"lock"}, env);
  EXPECT_EQ(second.out, "lock=0\n");
}

TEST(PlatformMisc, FixedAnswers) {
  EXPECT_EQ(platform_net_init(), 0);
  platform_net_cleanup();
  const char* ca = platform_ca_bundle();
  // The bundle path is returned only when that file is readable; otherwise the result is nullptr.
  if (access("/etc/ssl/cert.pem", R_OK) == 0)
    EXPECT_STREQ(ca, "/etc/ssl/cert.pem");
  else
    EXPECT_EQ(ca, nullptr) << "a missing file means: use the system's store";
}

}  // namespace
