// discover_printers on a test network of its own: this process moves into a
// fresh network namespace with 10.213.77.50/24 and a default route into a veth
// pair; the other end lives in a second namespace (held by the peer script)
// with printers listening on port 9100 and a scripted mDNS responder.
// Both namespaces belong to processes of this test and vanish with them.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "printer/discovery_internal.h"
#include "printer/mdns_test_util.h"
#include "printer/printer.h"
#include "printer/proc_counts.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/sandbox.h"

using namespace mdns_test;

namespace {

const char* const LOCAL_ADDRESS = "10.213.77.50";
const char* const GATEWAY = "10.213.77.1";
const char* const PRINTERS[] = {"10.213.77.2", "10.213.77.10", "10.213.77.100"};
const char* const NON_PRINTER = "10.213.77.77";  // has an address record, nothing on 9100

std::string hex(const bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Samples this process's thread and socket counts while it runs.
class resource_sampler {
 public:
  resource_sampler() {
    thread_ = std::thread([this] {
      // The baseline counts this thread and any the runtime started with it (a sanitizer's own).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      base_threads_ = proc_counts::threads();
      base_sockets_ = proc_counts::sockets();
      ready_ = true;
      while (!stop_) {
        max_threads_ = std::max(max_threads_.load(), proc_counts::threads());
        max_sockets_ = std::max(max_sockets_.load(), proc_counts::sockets());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~resource_sampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Beyond what the process had before.
  int extra_threads() const { return max_threads_ - base_threads_; }
  int extra_sockets() const { return max_sockets_ - base_sockets_; }

 private:
  int base_threads_ = 0, base_sockets_ = 0;
  std::atomic<int> max_threads_{0}, max_sockets_{0};
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread thread_;
};

std::string peer_script() { return std::string(KC_SOURCE_DIR) + "/tests/printer/discovery_peer.py"; }

}  // namespace

class DiscoveryNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/unshare";
    }
    // From here on this thread, and all it starts, lives in a namespace of its own,
    // whichever network the test binary was started in.
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot create a network namespace (unshare: need CAP_SYS_ADMIN); "
                      "discovery network test not run";
    }
    ASSERT_EQ(run("ip link set lo up"), 0);

    write_file(box_.file("replies.hex"), replies());
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "--", "/usr/bin/python3", peer_script(),
                                     "--iface", "kcd1", "--replies", box_.file("replies.hex"),
                                     "--addr", GATEWAY, "--addr", NON_PRINTER};
    for (const char* p : PRINTERS) {
      argv.insert(argv.end(), {"--addr", p, "--printer", p});
    }
    peer_ = std::make_unique<child_process>(argv, box_.file("peer.log"));
    ASSERT_TRUE(peer_->wait_for_output("WAITING", std::chrono::seconds(10))) << peer_->output();

    std::string pid = std::to_string(peer_->pid());
    if (run("ip link add kcd0 type veth peer name kcd1 netns " + pid) != 0) {
      if (geteuid() == 0) FAIL() << "cannot create the veth pair as root";
      GTEST_SKIP() << "cannot create a veth pair here; discovery network test not run";
    }
    ASSERT_EQ(run(std::string("ip addr add ") + LOCAL_ADDRESS + "/24 dev kcd0"), 0);
    ASSERT_EQ(run("ip link set kcd0 up"), 0);
    ASSERT_EQ(run(std::string("ip route add default via ") + GATEWAY), 0);
    ASSERT_TRUE(peer_->wait_for_output("READY", std::chrono::seconds(10))) << peer_->output();
  }

  // Scripted answers to the PTR query, one datagram per line.
  static std::string replies() {
    std::vector<bytes> datagrams = {
        // The printer at .2 answers mDNS too; it stays the probe's entry.
        printer_reply({10, 213, 77, 2}),
        // A computer's address, in the answer and again in the additional section.
        cat({header(0, 1, 0, 1), a_record(name("laptop.local"), {10, 213, 77, 77}),
             a_record(pointer(12), {10, 213, 77, 77})}),
        // Malformed: counts of 65535, a label running off the end, a cut address.
        header(0xffff, 0xffff, 0xffff, 0xffff),
        cat({header(1, 1, 0, 0), bytes{63, 'x', 'y'}}),
        [] {
          bytes b = cat({header(0, 1, 0, 0), a_record(name("cut.local"), {10, 213, 77, 99})});
          b.resize(b.size() - 1);
          return b;
        }(),
        bytes{},  // empty datagram
        bytes{0xC0},
        printer_reply({10, 213, 77, 10}),
    };
    std::string out;
    for (const auto& d : datagrams) out += hex(d) + "\n";
    return out;
  }

  sandbox_dir box_;
  std::unique_ptr<child_process> peer_;
};

TEST_F(DiscoveryNetwork, FindsProbedAndAnnouncedPrintersSorted) {
  cjson_ptr result;
  resource_sampler sampler;
  auto start = std::chrono::steady_clock::now();
  std::string log = capture_stderr([&] { result.reset(discover_printers()); });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampler.finish();
  ASSERT_TRUE(result);
  printf("discover_printers on the test network: %.2f s, at most %d extra threads, at most %d sockets\n",
         seconds, sampler.extra_threads(), sampler.extra_sockets());

  // Network entries in order (a USB printer of the machine running the test may follow).
  std::vector<std::string> network;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, result.get()) {
    const cJSON* type = cJSON_GetObjectItem(item, "connection_type");
    if (strcmp(type->valuestring, "network") != 0) continue;
    cstr_ptr text(cJSON_PrintUnformatted(item));
    network.push_back(text.get());
  }
  auto entry = [](const char* host, const char* source) {
    return std::string(R"({"connection_type":"network","host":")") + host +
           R"(","port":9100,"hostname":null,"name":null,"source":")" + source + R"("})";
  };
  EXPECT_EQ(network, (std::vector<std::string>{entry("10.213.77.100", "tcp_scan"),
                                               entry("10.213.77.10", "tcp_scan"),
                                               entry("10.213.77.2", "tcp_scan"),
                                               entry("10.213.77.77", "mdns")}))
      << log;

  EXPECT_NE(log.find("[discovery] INFO: Scanning subnet from 10.213.77.50"), std::string::npos) << log;
  EXPECT_NE(log.find("[discovery] INFO: Found printer at 10.213.77.2:9100"), std::string::npos) << log;
  EXPECT_NE(log.find("[discovery] INFO: Starting mDNS discovery..."), std::string::npos) << log;
  EXPECT_NE(log.find("[discovery] INFO: mDNS found printer at 10.213.77.77"), std::string::npos) << log;
  EXPECT_EQ(log.find("mDNS found printer at 10.213.77.2"), std::string::npos) << log;
  EXPECT_EQ(log.find("10.213.77.99"), std::string::npos) << log;

  // The query on the wire: the 44-byte PTR question, sent once.
  std::string peer_log = peer_->output();
  bytes query = cat({header(1, 0, 0, 0, 0), question("_pdl-datastream._tcp.local")});
  EXPECT_EQ(count_occurrences(peer_log, "QUERY "), 1u) << peer_log;
  EXPECT_NE(peer_log.find(std::string("QUERY ") + LOCAL_ADDRESS + " 44 " + hex(query)), std::string::npos)
      << peer_log;
  // Every printer saw exactly one probe, and nothing else answered.
  for (const char* p : PRINTERS) {
    EXPECT_EQ(count_occurrences(peer_log, std::string("ACCEPT ") + p + " from"), 1u) << p << "\n" << peer_log;
  }
  EXPECT_LE(sampler.extra_threads(), DISCOVERY_MAX_WORKERS);
  EXPECT_LE(sampler.extra_sockets(), DISCOVERY_MAX_WORKERS);
}
