// Order-to-paper latency of the agent, measured end to end on loopback.
//
// The fake ordering service (tools/fake-service) stamps every print_job when it
// hands it to the socket (/_control/sent); a TCP printer inside this harness
// stamps the last byte of every receipt. Latency = paper stamp - send stamp, both
// on the real-time clock of this machine.
//
// Phases: 1,000 orders one after another (each waits for its receipt), then a
// burst of 1,000 pushed at once. Printed: p50, p99 and max latency per phase,
// orders lost or printed twice, the agent's resident memory idle and after the
// burst, and its CPU time over 60 idle seconds.
//
// The agent scans its local network at start, so the harness re-runs itself inside
// a loopback-only network namespace (scripts/netns-run.sh).
//
// Options: --orders N (per phase, default 1000), --idle-seconds S (default 60),
//          --home DIR (folder for the agent's HOME, default a new one under /tmp).
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Uses the real-time clock because these stamps are subtracted from send stamps taken in the
// service's process, and both must share one clock.
double now_real() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with stdout and stderr in a file.
struct child {
  // -1 marks a child that was never started or has already been reaped, which makes stop a no-op.
  pid_t pid = -1;
  std::string log;
  // Forks and, in the child only, redirects output to log_path and sets env, so the harness's own
  // environment stays unchanged. execv does no PATH search, so argv[0] must be a full path.
  child(const std::vector<std::string>& argv, const std::string& log_path, const std::map<std::string, std::string>& env)
      : log(log_path) {
    pid = fork();
    if (pid == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      // Reached only if execv fails. _exit avoids running the parent's destructors and stdio
      // flushes in the child.
      _exit(127);
    }
  }
  std::string output() const { return slurp(log); }
  // Polls the log every 20 ms, seconds * 50 times, re-reading it whole on each try.
  bool wait_for(const std::string& text, int seconds) const {
    for (int i = 0; i < seconds * 50; ++i) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Sends SIGTERM and allows up to 300 checks of 20 ms (about 6 s) for exit, then sends SIGKILL.
  // Setting pid to -1 makes the destructor's later call harmless after an explicit stop.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~child() { stop(); }
};

// Must return the number of bytes it took; any other value makes curl abort the transfer.
size_t append_cb(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// Errors are not reported: a failed request returns an empty or partial reply, which callers see
// as a missing "ok":true or as unparsable JSON. The 300 s timeout covers long-polling control
// calls, and NOSIGNAL keeps curl from using signals for timeouts.
std::string http(const std::string& method, const std::string& url, const std::string& body = "") {
  std::string reply;
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return reply;
}

// The printer: every connection is one receipt; its last byte is stamped.
class paper_sink {
 public:
  // Binds port 0 on loopback and reads back the kernel-chosen port with getsockname. The accept
  // thread starts last, after the socket is listening.
  paper_sink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 256);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ ends run within about one 50 ms poll timeout, so join returns promptly.
  ~paper_sink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Order id -> stamps of every receipt that carried it.
  std::map<std::string, std::vector<double>> printed() {
    std::lock_guard<std::mutex> l(mu_);
    return printed_;
  }
  size_t receipts() {
    std::lock_guard<std::mutex> l(mu_);
    return receipts_;
  }
  // True as soon as any receipt carrying id has been finished; false once timeout seconds pass
  // without one.
  bool wait_for(const std::string& id, double timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::duration<double>(timeout), [&] { return printed_.count(id) > 0; });
  }
  // The timeout restarts whenever the count moves. With 10 s, receipts arriving steadily over a
  // minute still succeed; the call fails only after 10 s with no new receipt.
  bool wait_receipts(size_t n, double quiet_timeout) {
    std::unique_lock<std::mutex> l(mu_);
    size_t last = receipts_;
    while (receipts_ < n) {
      if (!cv_.wait_for(l, std::chrono::duration<double>(quiet_timeout), [&] { return receipts_ != last; }))
        return false;
      last = receipts_;
    }
    return true;
  }

 private:
  struct conn {
    int fd;
    std::string bytes;
    // Real-time stamp of the most recent chunk received, so after close it marks the receipt's
    // last byte.
    double last = 0;
  };
  // The id is taken from the "Order #:" text in the receipt. A receipt without it is filed under
  // the empty string. Connections that carried no bytes are not counted, but waiters are still
  // woken.
  void finish(conn& c) {
    static const std::regex re("Order #: ([A-Za-z0-9-]+)");
    std::smatch m;
    std::string id = std::regex_search(c.bytes, m, re) ? m[1].str() : "";
    std::lock_guard<std::mutex> l(mu_);
    if (!c.bytes.empty()) {
      ++receipts_;
      printed_[id].push_back(c.last);
    }
    cv_.notify_all();
  }
  void run() {
    std::vector<conn> conns;
    char buf[65536];
    while (!stop_) {
      // fds is rebuilt every pass. Entry 0 is the listener, so fds[i] maps to conns[i - 1]. A
      // connection accepted in this pass has no fds entry yet and is first read on the next pass.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int cfd = accept(fd_, nullptr, nullptr);
        if (cfd >= 0) conns.push_back({cfd, {}, 0});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        conn& c = conns[i - 1];
        // 0 means the printer side was closed and an error ends the connection too; both finish
        // the receipt.
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.last = now_real();
          c.bytes.append(buf, static_cast<size_t>(n));
        } else {
          finish(c);
          close(c.fd);
          c.fd = -1;
        }
      }
      // Closed connections are removed only after the loop, so indexes stay aligned while fds is
      // walked.
      conns.erase(std::remove_if(conns.begin(), conns.end(), [](const conn& c) { return c.fd < 0; }), conns.end());
    }
    // Connections still open at shutdown are closed without being finished, so their bytes are
    // never counted.
    for (auto& c : conns) close(c.fd);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<double>> printed_;
  size_t receipts_ = 0;
  std::thread thread_;
};

// The id is pasted in without escaping, which holds for the S and B ids used here.
std::string job(const std::string& id) {
  return R"({"type":"print_job","order_id":")" + id +
         R"(","timestamp":"2026-01-01T12:00:00Z","customer_info":{"name":"Bench","phone":"555-0100"},)"
         R"("items":[{"item_name":"Noodles","quantity":2,"unit_price":7.5},)"
         R"({"item_name":"Green Tea","quantity":1,"unit_price":2.25}],"subtotal":17.25,"tax":1.5,"total":18.75})";
}

// VmRSS is given in kB. atol skips the spaces after the colon. Returns -1 when the file or the
// line is missing.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Parsing starts after the last ')' because the command name in field 2 can contain spaces and
// parentheses. Field 3 is the first token; utime and stime are fields 14 and 15 in clock ticks, so
// 250 ticks at 100 per second give 2.5 s.
double cpu_seconds(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct phase_figures {
  std::vector<double> ms;
  int lost = 0;
  int twice = 0;
};

// f is taken by value, so sorting does not touch the caller's figures. Percentiles use the nearest
// rank: with 1,000 samples, p99 is index 0.99 * 999 + 0.5 rounded down, which is 989.
void report(const char* name, phase_figures f) {
  std::sort(f.ms.begin(), f.ms.end());
  auto pct = [&](double q) {
    if (f.ms.empty()) return 0.0;
    size_t i = static_cast<size_t>(q * static_cast<double>(f.ms.size() - 1) + 0.5);
    return f.ms[std::min(i, f.ms.size() - 1)];
  };
  std::printf("%-12s orders %4zu  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  lost %d  printed twice %d\n", name,
              f.ms.size(), pct(0.50), pct(0.99), f.ms.empty() ? 0.0 : f.ms.back(), f.lost, f.twice);
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 1000;
  int idle_seconds = 60;
  std::string home;
  // Each option needs a value after it; a trailing option alone is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--orders") orders = std::atoi(argv[++i]);
    else if (a == "--idle-seconds") idle_seconds = std::atoi(argv[++i]);
    else if (a == "--home") home = argv[++i];
  }
  // Re-executes itself through the netns script. The variable set first stops the copy inside the
  // namespace from doing the same again. All original arguments follow the script path.
  if (!std::getenv("KC_BENCH_IN_NETNS")) {
    setenv("KC_BENCH_IN_NETNS", "1", 1);
    std::string netns = std::string(KC_SOURCE_DIR) + "/scripts/netns-run.sh";
    std::vector<char*> a{const_cast<char*>(netns.c_str())};
    for (int i = 0; i < argc; ++i) a.push_back(argv[i]);
    a.push_back(nullptr);
    execv(a[0], a.data());
    std::perror("netns-run.sh");
    return 1;
  }
  // Writes to a closed socket then return an error instead of killing the harness.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);

  char tmpl[] = "/tmp/kc-bench-latency-XXXXXX";
  std::string work = mkdtemp(tmpl);
  if (home.empty()) home = work + "/home";
  std::system(("mkdir -p '" + home + "'").c_str());

  // Port 0 lets the service choose its port; it logs "listening <port>", which is parsed below.
  child svc({"/usr/bin/python3", std::string(KC_SOURCE_DIR) + "/tools/fake-service/fake_service.py", "--port", "0",
             "--restaurant", "bench:key"},
            work + "/fake-service.log", {});
  if (!svc.wait_for("listening ", 20)) {
    std::fprintf(stderr, "fake service did not start:\n%s\n", svc.output().c_str());
    return 1;
  }
  std::smatch m;
  std::string out = svc.output();
  std::regex_search(out, m, std::regex("listening ([0-9]+)"));
  std::string base = "http://127.0.0.1:" + m[1].str();

  // The sink must exist before the config is built, since the config needs its port.
  paper_sink sink;
  std::string config = R"({"server":{"url":"ws://127.0.0.1:)" + m[1].str() +
                       R"(","restaurant_id":"bench","api_key":"key","restaurant_name":"Bench"},)"
                       R"("printers":[{"name":"sink","connection_type":"network","host":"127.0.0.1","port":)" +
                       std::to_string(sink.port()) +
                       R"(,"timeout_seconds":5,"route_mode":"full"}],"dashboard":{"port":8742},)"
                       R"("service":{"reconnect_max_delay_seconds":5,"heartbeat_interval_seconds":30,)"
                       R"("print_retry_max":3,"print_retry_delay_seconds":1,"ws_inactivity_timeout_seconds":120},)"
                       R"("receipt":{"paper_width":48}})";
  std::ofstream(work + "/config.json") << config;
  child agent({std::string(KC_BIN_DIR) + "/KestrovaClient", "--headless", "--config", work + "/config.json"},
              work + "/agent.log", {{"HOME", home}});
  // Waits up to 30 s for one authenticated agent connection. Anything other than "ok":true aborts
  // the run with the agent's log.
  if (http("GET", base + "/_control/wait_connection?count=1&timeout=30&authenticated=1").find("\"ok\":true") ==
      std::string::npos) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", agent.output().c_str());
    return 1;
  }
  // A 2 s settle before the idle memory reading.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss_idle = rss_kib(agent.pid);

  // Phase 1: one after another.
  for (int i = 0; i < orders; ++i) {
    char id[16];
    // The S and B prefixes are what later sorts each order into its phase.
    std::snprintf(id, sizeof id, "S%05d", i);
    http("POST", base + "/_control/push", "{\"message\":" + job(id) + "}");
    sink.wait_for(id, 5.0);
  }
  // Phase 2: a burst in one push.
  std::string burst = "{\"messages\":[";
  for (int i = 0; i < orders; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "B%05d", i);
    burst += (i ? "," : "") + job(id);
  }
  burst += "]}";
  http("POST", base + "/_control/push", burst);
  // Waits for all receipts from both phases, or until 10 s pass with none arriving.
  sink.wait_receipts(static_cast<size_t>(2 * orders), 10.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_burst = rss_kib(agent.pid);

  // Send stamps from the service, paper stamps from the sink.
  cJSON* sent = cJSON_Parse(http("GET", base + "/_control/sent").c_str());
  std::map<std::string, double> sent_at;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(sent, "sent")) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(e, "order_id");
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(e, "t");
    if (cJSON_IsString(id) && cJSON_IsNumber(t)) sent_at[id->valuestring] = t->valuedouble;
  }
  cJSON_Delete(sent);
  auto printed = sink.printed();
  phase_figures seq, bur;
  // Latency uses the first receipt's stamp. An order printed more than once still adds one latency
  // sample and counts once as printed twice.
  for (auto& [id, t0] : sent_at) {
    phase_figures& f = id[0] == 'S' ? seq : bur;
    auto it = printed.find(id);
    if (it == printed.end()) {
      ++f.lost;
      continue;
    }
    if (it->second.size() > 1) ++f.twice;
    f.ms.push_back((it->second.front() - t0) * 1000.0);
  }
  // Orders the service never recorded as sent are added as lost: with 1,000 orders and 998 S ids
  // in the list, seq.lost grows by 2.
  int expected = orders;
  seq.lost += expected - static_cast<int>(std::count_if(sent_at.begin(), sent_at.end(),
                                                         [](auto& p) { return p.first[0] == 'S'; }));
  bur.lost += expected - static_cast<int>(std::count_if(sent_at.begin(), sent_at.end(),
                                                         [](auto& p) { return p.first[0] == 'B'; }));

  // Idle CPU.
  double cpu0 = cpu_seconds(agent.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double cpu1 = cpu_seconds(agent.pid);

  std::printf("order-to-paper latency (fake service send stamp -> last byte at the printer), loopback\n");
  report("sequential", seq);
  report("burst", bur);
  std::printf("agent RSS     idle %ld KiB, after the burst %ld KiB\n", rss_idle, rss_burst);
  // For example, 0.12 s of CPU over 60 s prints 0.200%.
  std::printf("agent CPU     %.2f s over %d idle seconds (%.3f%%)\n", cpu1 - cpu0, idle_seconds,
              idle_seconds > 0 ? 100.0 * (cpu1 - cpu0) / idle_seconds : 0.0);
  std::printf("agent HOME    %s\n", home.c_str());
  // The agent stops before the service, so it is not left reconnecting to a closed port.
  agent.stop();
  svc.stop();
  // A HOME given with --home outside the work folder is kept.
  std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
