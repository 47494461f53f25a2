// Start-up with an order database that cannot be used: the agent refuses to run
// and leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

// The agent starts with HOME pointing at a sandbox whose client directory already holds an
// orders.db full of plain text, so opening the order store must fail at table creation.
TEST(AgentStore, OrdersDbThatIsNotADatabaseFailsTheStart) {
  sandbox_dir home;
  const std::string dir = home.path() + "/.kestrova-client";
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/orders.db";
  std::string junk;
  // The text is repeated 200 times, and the check at the end compares the whole content byte for
  // byte.
  for (int i = 0; i < 200; ++i) junk += "these are the owner's notes, not an SQLite file\n";
  write_file(db, junk);
  struct stat before;
  // This stat is the baseline for the modification-time checks at the end.
  ASSERT_EQ(stat(db.c_str(), &before), 0);

  child_process p(agent_argv({}), home.file("agent.log"), {{"HOME", home.path()}});
  EXPECT_EQ(p.wait_exit(30s), 1) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("[order-store] ERROR: Cannot create table: file is not a database"), std::string::npos) << out;
  EXPECT_NE(out.find("[service] ERROR: Failed to open order store"), std::string::npos) << out;
  EXPECT_NE(out.find("[main] ERROR: Service init failed"), std::string::npos) << out;
  // No "Goodbye" line means main never reached its normal shutdown.
  EXPECT_EQ(out.find("Goodbye"), std::string::npos);

  EXPECT_EQ(read_file(db), junk);
  struct stat after;
  ASSERT_EQ(stat(db.c_str(), &after), 0);
  // Equal seconds and nanoseconds show the failed start never wrote to the file, and the missing
  // -wal file shows no write-ahead log was created beside it.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(file_exists(db + "-wal"));
}
