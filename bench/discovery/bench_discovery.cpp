// discover_printers on a test network of its own: this process first moves into
// a fresh network namespace, then joins a veth pair to a peer namespace holding
// three printers on port 9100, 250 silent addresses and a scripted mDNS responder
// (tests/printer/discovery_peer.py). Prints the time of each call and the most
// threads and sockets it held at once. Needs root (or a user namespace).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/log.h"
#include "printer/discovery_internal.h"
#include "printer/printer.h"
#include "printer/proc_counts.h"

namespace {

// Reads the whole file into a string. A missing or unreadable file gives an empty string, which
// wait_for treats as no match yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 20 ms, so seconds * 50 tries cover about that many seconds (10 gives 500 reads). The
// file is re-read from the start each time.
bool wait_for(const std::string& path, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (slurp(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// Output is discarded. Callers only compare the result with 0, which std::system returns when the
// shell and the command exit with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A printer's mDNS answer: one address record for the given host.
std::string a_reply_hex(int host) {
  // The formatted text is 82 characters plus the terminator, so 128 bytes hold it while host needs
  // at most two hex digits. %02x writes host in hex, so 77 becomes "4d".
  char buf[128];
  snprintf(buf, sizeof buf, "000084000000000100000000%s000180010000007800040ad54d%02x",
           "077072696e746572056c6f63616c00", host);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
  }
  // This fails without the right privilege. The bench then reports that it was not run and exits
  // with 0 rather than failing.
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "bench_discovery: cannot create a network namespace (need root); not run\n");
    return 0;
  }
  // A new network namespace holds only a loopback device, and that device starts down.
  run("ip link set lo up");
  char dir[] = "/tmp/kc-bench-disc-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string replies = std::string(dir) + "/replies.hex";
  std::string log = std::string(dir) + "/peer.log";
  {
    std::ofstream out(replies);
    // Writes one reply per line, for hosts 2 and 77.
    out << a_reply_hex(2) << "\n" << a_reply_hex(77) << "\n";
  }
  std::string script = std::string(KC_SOURCE_DIR) + "/tests/printer/discovery_peer.py";
  pid_t peer = fork();
  if (peer == 0) {
    // In the child, stdout and stderr go to the log that wait_for polls. unshare -n gives the peer
    // its own namespace before the script starts.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl("/usr/bin/unshare", "unshare", "-n", "--", "/usr/bin/python3", script.c_str(), "--iface", "kcd1",
          "--replies", replies.c_str(), "--addr", "10.213.77.1", "--addr", "10.213.77.77", "--addr",
          "10.213.77.2", "--printer", "10.213.77.2", "--addr", "10.213.77.10", "--printer", "10.213.77.10",
          "--addr", "10.213.77.100", "--printer", "10.213.77.100", static_cast<char*>(nullptr));
    // Reached only if execl fails. The log then never shows WAITING, and the parent reports the
    // failed setup after 10 seconds.
    _exit(127);
  }
  int status = 1;
  // Each step runs only if the one before it succeeded. WAITING must come first: it shows the
  // script already runs in its new namespace, so the peer's pid names that namespace when the far
  // end of the veth pair is moved there. READY is awaited after the address and default route are
  // set.
  if (wait_for(log, "WAITING", 10) &&
      run("ip link add kcd0 type veth peer name kcd1 netns " + std::to_string(peer)) == 0 &&
      run("ip addr add 10.213.77.50/24 dev kcd0") == 0 && run("ip link set kcd0 up") == 0 &&
      run("ip route add default via 10.213.77.1") == 0 && wait_for(log, "READY", 10)) {
    log_set_level(KC_LOG_WARN);
    printf("discover_printers, 10.213.77.50/24: 3 printers on 9100, 250 silent addresses, mDNS answers\n");
    for (int r = 0; r < rounds; ++r) {
      // Baselines are taken before the sampler thread starts, so that thread is not in them.
      int base_threads = proc_counts::threads();
      int base_sockets = proc_counts::sockets();
      std::atomic<int> max_threads{0}, max_sockets{0};
      std::atomic<bool> stop{false};
      std::thread sampler([&] {
        while (!stop) {
          max_threads = std::max(max_threads.load(), proc_counts::threads());
          max_sockets = std::max(max_sockets.load(), proc_counts::sockets());
          usleep(2000);
        }
      });
      auto start = std::chrono::steady_clock::now();
      cjson_ptr result(discover_printers());
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Set only after the end time is read, so joining the sampler is not in the measured time.
      stop = true;
      sampler.join();
      // The extra 1 takes the sampler's own thread out of the peak. A null result prints -1
      // entries.
      printf("round %d: %.3f s, %d entries, at most %d worker threads and %d sockets at once\n", r + 1, seconds,
             result ? cJSON_GetArraySize(result.get()) : -1, max_threads - base_threads - 1,
             max_sockets - base_sockets);
    }
    for (int r = 0; r < rounds; ++r) {
      cjson_ptr found(cJSON_CreateArray());
      auto start = std::chrono::steady_clock::now();
      // Both calls fill the same array. They are timed apart so the TCP probe and the mDNS window
      // show separately.
      discovery_scan_subnet(found.get(), 10, 213, 77, 50);
      double probe = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      start = std::chrono::steady_clock::now();
      discovery_mdns_query(found.get());
      double mdns = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      printf("round %d: TCP probe of 253 addresses %.3f s, mDNS window %.3f s\n", r + 1, probe, mdns);
    }
    status = 0;
  } else {
    fprintf(stderr, "bench_discovery: test network not set up:\n%s\n", slurp(log).c_str());
  }
  // SIGKILL and then waitpid reap the peer before its files are removed.
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  unlink(replies.c_str());
  unlink(log.c_str());
  // Succeeds only once both files inside the folder have been unlinked.
  rmdir(dir);
  return status;
}
