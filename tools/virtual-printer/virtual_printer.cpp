// virtual-printer: a raw TCP receipt printer (port 9100 style). Every
// connection's bytes are kept in <out>/conn-NNNN.bin; when the connection ends
// they are decoded into conn-NNNN.txt (transcript) and conn-NNNN.png (paper).
//
// Misbehaviour for tests: --refuse closes each connection at once, --stall
// accepts and never reads, --reset-after N resets the connection after N
// bytes, --delay-ms N waits N ms before every read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "escpos_decode.h"

namespace {

// reset_after -1 means no reset, and width_chars 0 lets the decoder take the width from the
// stream.
struct options {
  std::string host = "127.0.0.1";
  int port = 9100;
  std::string out = ".";
  bool refuse = false;
  bool stall = false;
  long long reset_after = -1;
  int delay_ms = 0;
  int width_chars = 0;
};

// Set by the signal handler and checked by the accept loop and every connection thread. Their 200
// ms poll timeouts bound how long they take to notice.
volatile sig_atomic_t g_stop = 0;
std::mutex g_out_mu;
std::mutex g_fds_mu;
// Sockets of connections still being served, so the exit path can shut them down and wake threads
// blocked in poll or recv. g_fds_mu guards the set.
std::set<int> g_open_fds;

void on_signal(int) { g_stop = 1; }

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Serialises output lines across threads and flushes each one, so a process reading the pipe, such
// as one waiting for the listening line, sees it at once.
void say(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void usage(FILE* f) {
  fprintf(f,
          "usage: virtual-printer [--host ADDR] [--port N] [--out DIR] [--width CHARS]\n"
          "                       [--refuse | --stall | --reset-after N] [--delay-ms N]\n"
          "  --host ADDR       address to listen on (default 127.0.0.1)\n"
          "  --port N          TCP port (default 9100; 0 picks a free port)\n"
          "  --out DIR         folder for conn-NNNN.bin/.txt/.png (default .)\n"
          "  --width CHARS     text columns of the paper picture (default: from the stream)\n"
          "  --refuse          close every connection as soon as it is accepted\n"
          "  --stall           accept connections and never read from them\n"
          "  --reset-after N   reset (RST) each connection after N bytes\n"
          "  --delay-ms N      wait N ms before every read\n"
          "Prints \"listening ADDR:PORT\" once it listens.\n");
}

// Accepts only a whole base-10 number in [lo, hi]. Trailing characters, empty input and overflow
// all fail: "9100x" fails, "0" passes.
bool parse_number(const char* s, long long lo, long long hi, long long* v) {
  char* end = nullptr;
  errno = 0;
  long long x = strtoll(s, &end, 10);
  if (errno || !end || *end || end == s || x < lo || x > hi) return false;
  *v = x;
  return true;
}

int parse_args(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the outer loop carries on after it.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "virtual-printer: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    long long n = 0;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      exit(0);
    } else if (a == "--host") {
      const char* v = value("--host");
      if (!v) return -1;
      o->host = v;
    } else if (a == "--port" || a == "--reset-after" || a == "--delay-ms" || a == "--width") {
      const char* v = value(a.c_str());
      // Upper bounds are 65535 for --port, 2^40 for --reset-after, and 1000000 for --delay-ms and
      // --width. The lower bound is 0 for all of them.
      const long long hi = a == "--port" ? 65535 : a == "--reset-after" ? (1LL << 40) : 1000000;
      if (!v || !parse_number(v, 0, hi, &n)) {
        fprintf(stderr, "virtual-printer: bad value for %s\n", a.c_str());
        return -1;
      }
      if (a == "--port") o->port = int(n);
      if (a == "--reset-after") o->reset_after = n;
      if (a == "--delay-ms") o->delay_ms = int(n);
      if (a == "--width") o->width_chars = int(n);
    } else if (a == "--out") {
      const char* v = value("--out");
      if (!v) return -1;
      o->out = v;
    } else if (a == "--refuse") {
      o->refuse = true;
    } else if (a == "--stall") {
      o->stall = true;
    } else {
      fprintf(stderr, "virtual-printer: unknown option %s\n", a.c_str());
      return -1;
    }
  }
  return 0;
}

void track(int fd, bool add) {
  std::lock_guard<std::mutex> lock(g_fds_mu);
  if (add)
    g_open_fds.insert(fd);
  else
    g_open_fds.erase(fd);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs once the connection is closed, so the .txt and .png cover every byte received. A .txt that
// cannot be opened is skipped without a message, while a PNG failure is reported.
void save_decoded(const options& o, const std::string& base, const std::vector<uint8_t>& bytes) {
  escpos_decode_options dopt;
  dopt.width_chars = o.width_chars;
  escpos_decoded d = escpos_decode(bytes.data(), bytes.size(), dopt);
  if (FILE* f = fopen((base + ".txt").c_str(), "wb")) {
    fwrite(d.transcript.data(), 1, d.transcript.size(), f);
    fclose(f);
  }
  if (escpos_write_png(d.paper, base + ".png") != 0) fprintf(stderr, "virtual-printer: cannot write %s.png\n", base.c_str());
}

// Serves one accepted socket on its own thread. The fd leaves g_open_fds before it is closed, so
// the shutdown loop in main, which holds the same lock, never acts on a closed or reused
// descriptor number.
void serve(int fd, int id, const options& o) {
  char name[32];
  snprintf(name, sizeof name, "conn-%04d", id);
  const std::string base = o.out + "/" + name;
  say("%s open\n", name);

  // A stalled connection is released only when the process is told to stop.
  if (o.stall) {  // keep the connection, read nothing
    while (!g_stop) sleep_ms(50);
    track(fd, false);
    close(fd);
    say("%s closed 0 bytes (stalled)\n", name);
    return;
  }

  FILE* bin = fopen((base + ".bin").c_str(), "wb");
  if (!bin) fprintf(stderr, "virtual-printer: cannot write %s.bin: %s\n", base.c_str(), strerror(errno));
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(65536);
  bool reset = false;
  for (;;) {
    if (o.delay_ms > 0) sleep_ms(o.delay_ms);
    size_t want = chunk.size();
    // Each read is limited to the bytes still allowed, so exactly N bytes are kept. For example,
    // with N 100 after 70 bytes, the read takes at most 30; once 100 are held, the next pass finds
    // 0 left and resets.
    if (o.reset_after >= 0) {
      const long long left = o.reset_after - static_cast<long long>(bytes.size());
      if (left <= 0) {
        reset = true;
        break;
      }
      want = std::min<size_t>(want, size_t(left));
    }
    pollfd p{fd, POLLIN, 0};
    // The 200 ms timeout lets the loop notice g_stop. A peer closing, or the shutdown from main,
    // makes recv return 0 or fail, which ends the loop.
    const int pr = poll(&p, 1, 200);
    if (pr == 0) {
      if (g_stop) break;
      continue;
    }
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = recv(fd, chunk.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    if (bin) {
      fwrite(chunk.data(), 1, size_t(n), bin);
      // Flushed per chunk, so readers of the .bin file see bytes as they arrive.
      fflush(bin);
    }
  }
  if (reset) {
    linger l{1, 0};  // close with RST instead of FIN
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  track(fd, false);
  close(fd);
  if (bin) fclose(bin);
  // Decoding happens after the socket is closed, so the sender is never kept waiting by it.
  save_decoded(o, base, bytes);
  say("%s %s %zu bytes\n", name, reset ? "reset after" : "closed", bytes.size());
}

// Tries each resolved address until one binds and listens, then reports the address and port
// actually bound; this is how port 0 reveals the chosen port. A failed candidate's error is
// printed even when a later candidate succeeds.
int open_listener(const options& o, std::string* shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    fprintf(stderr, "virtual-printer: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so accepted sockets start with the small receive buffer.
    if (o.stall) {  // a small window, so a sender blocks soon
      int small = 1024;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      fprintf(stderr, "virtual-printer: cannot listen on %s:%d: %s\n", o.host.c_str(), o.port, strerror(errno));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char addr[INET6_ADDRSTRLEN] = "?";
  int bound_port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
    bound_port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
    bound_port = ntohs(in6->sin6_port);
  }
  *shown = std::string(addr) + ":" + std::to_string(bound_port);
  return fd;
}

}  // namespace

// Exit status 2 means bad arguments, and 1 means no listener could be opened.
int main(int argc, char** argv) {
  options o;
  if (parse_args(argc, argv, &o) != 0) {
    usage(stderr);
    return 2;
  }
  if (int(o.refuse) + int(o.stall) + int(o.reset_after >= 0) > 1) {
    fprintf(stderr, "virtual-printer: --refuse, --stall and --reset-after exclude each other\n");
    return 2;
  }
  // The handler only sets g_stop. The loops see it at their next poll timeout or interrupted call.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string shown;
  const int lfd = open_listener(o, &shown);
  if (lfd < 0) return 1;
  say("listening %s\n", shown.c_str());

  // The done flag is shared with the thread, so the accept loop joins only finished threads and
  // never blocks on a running one.
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers;
  int next_id = 1;
  while (!g_stop) {
    for (auto it = workers.begin(); it != workers.end();) {  // reap finished connections
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{lfd, POLLIN, 0};
    const int pr = poll(&p, 1, 200);
    if (pr <= 0) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ids count every accepted connection, refused ones included, so file numbers follow accept
    // order and refused ids leave gaps.
    const int id = next_id++;
    if (o.refuse) {
      close(fd);
      say("conn-%04d refused\n", id);
      continue;
    }
    track(fd, true);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // o is captured by reference. It stays alive because every thread is joined before main
    // returns.
    workers.push_back({std::thread([fd, id, &o, done] {
                         serve(fd, id, o);
                         done->store(true);
                       }),
                       done});
  }
  // On stop, each still-open connection socket is shut down so its thread's poll or recv ends.
  // Joining then waits for every thread to write its decoded files.
  close(lfd);
  {
    std::lock_guard<std::mutex> lock(g_fds_mu);
    for (int fd : g_open_fds) shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers) w.thread.join();
  return 0;
}
