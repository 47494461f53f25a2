// Tray mode under a virtual display: SIGTERM ends the desktop event loop and the process
// shuts down like headless mode. Skipped without Xvfb or in a build without the tray.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

TEST(AgentTray, SigtermEndsTheEventLoop) {
  if (!file_exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  sandbox_dir home;
  // Xvfb picks a free display itself and writes its number to the file.
  child_process xvfb({"/bin/sh", "-c", "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp 3>\"$0\"", home.file("display")},
                     home.file("xvfb.log"));
  auto end = std::chrono::steady_clock::now() + 20s;
  std::string display;
  while (std::chrono::steady_clock::now() < end) {
    display = read_file(home.file("display"));
    if (!display.empty() && display.back() == '\n') break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(display.empty()) << xvfb.output();
  display.pop_back();

  // The dashboard is "opened" by a stand-in for xdg-open.
  std::filesystem::create_directories(home.file("bin"));
  write_file(home.file("bin/xdg-open"), "#!/bin/sh\necho \"opened $*\" >&2\n");
  chmod(home.file("bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  child_process agent({agent_path()}, home.file("agent.log"),
                      {{"HOME", home.path()},
                       {"DISPLAY", ":" + display},
                       {"PATH", home.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                       {"NO_AT_BRIDGE", "1"},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"XDG_RUNTIME_DIR", home.path()}});
  ASSERT_TRUE(agent.wait_for_output("Service starting...", 30s)) << agent.output();
  if (agent.output().find("No desktop tray available") != std::string::npos) GTEST_SKIP() << "built without the tray";
  ASSERT_TRUE(agent.wait_for_output("opened http://localhost:8742", 30s)) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(30s), 0) << agent.output();
  std::string out = agent.output();
  EXPECT_NE(out.find("[service] INFO: Service stopping..."), std::string::npos) << out;
  EXPECT_NE(out.find("[main] INFO: Goodbye"), std::string::npos) << out;
  EXPECT_EQ(out.find("Running in headless mode"), std::string::npos);
  xvfb.signal(SIGTERM);
  xvfb.wait_exit(10s);
}
