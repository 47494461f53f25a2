/*
 * Starts the Python fake service as a child process on port 0 and reads the port it bound from the
 * "listening N" line of its log. Every other member goes through control, which sends one HTTP
 * request with curl and parses the reply as JSON; push, close and configure reduce that to whether
 * the status was 200, and the frame calls copy members out of the answer's frames array. URL
 * schemes switch to the TLS forms whenever a certificate was given.
 */
#include "support/fake_service.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

struct curl_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl write callback: appends each chunk to the string passed as user data and reports the
// whole chunk taken, since a shorter count would make curl abort the transfer.
size_t append_cb(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Port 0 lets the service pick a free port. Each restaurant and setup code becomes its own
// repeated flag, and the key file is passed only along with a certificate.
std::vector<std::string> make_argv(const fake_service_options& o) {
  std::vector<std::string> v{"/usr/bin/python3", fake_service_script(), "--port", "0"};
  for (auto& r : o.restaurants) v.insert(v.end(), {"--restaurant", r});
  for (auto& s : o.setup_codes) v.insert(v.end(), {"--setup-code", s});
  if (!o.tls_cert.empty()) v.insert(v.end(), {"--tls-cert", o.tls_cert, "--tls-key", o.tls_key});
  if (!o.script_path.empty()) v.insert(v.end(), {"--script", o.script_path});
  return v;
}

// A null answer or missing frames member gives nothing. texts gets each frame's text or an empty
// string; unless texts_only, each json member is deep-copied so it outlives the answer the caller
// frees, and a frame without one adds a null entry.
std::vector<cjson_ptr> frame_list(const cJSON* answer, bool texts_only, std::vector<std::string>* texts) {
  std::vector<cjson_ptr> out;
  const cJSON* frames = cJSON_GetObjectItemCaseSensitive(answer, "frames");
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, frames) {
    if (texts) {
      const cJSON* t = cJSON_GetObjectItemCaseSensitive(f, "text");
      texts->push_back(cJSON_IsString(t) ? t->valuestring : "");
    }
    if (!texts_only) {
      const cJSON* j = cJSON_GetObjectItemCaseSensitive(f, "json");
      out.emplace_back(cJSON_Duplicate(j, 1));
    }
  }
  return out;
}

}  // namespace

std::string fake_service_script() { return std::string(KC_SOURCE_DIR) + "/tools/fake-service/fake_service.py"; }

// When the ready text does not appear within 20 seconds, port_ stays 0 and ok() reports the
// failure; nothing is thrown.
fake_service::fake_service(const std::string& log_path, fake_service_options opts)
    : proc_(make_argv(opts), log_path), opts_(std::move(opts)) {
  if (!proc_.wait_for_output("listening ", std::chrono::seconds(20))) return;
  // The line is complete once its newline is there.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The newline must be matched so a number still being written, say "listening 45" of 45123, is
  // not taken as the port.
  static const std::regex re("listening ([0-9]+)\n");
  std::smatch m;
  while (std::chrono::steady_clock::now() < end) {
    std::string out = proc_.output();
    if (std::regex_search(out, m, re)) {
      port_ = std::atoi(m[1].str().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string fake_service::ws_url() const {
  return (opts_.tls_cert.empty() ? "ws://127.0.0.1:" : "wss://127.0.0.1:") + std::to_string(port_);
}

std::string fake_service::http_url() const {
  return (opts_.tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

cjson_ptr fake_service::control(const std::string& method, const std::string& path, const std::string& body,
                                long* status) const {
  // status is zeroed first, so a request that fails reads as 0 and every wrapper comparing with
  // 200 returns false. Only POST sends a body; other methods go out as plain GET.
  if (status) *status = 0;
  std::unique_ptr<CURL, curl_deleter> c(curl_easy_init());
  if (!c) return nullptr;
  std::string url = http_url() + path;
  std::string reply;
  std::unique_ptr<curl_slist, slist_deleter> hdr(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_cb);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 120L);
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // requests.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, hdr.get());
  if (!opts_.tls_cert.empty()) {
    if (!opts_.ca_file.empty()) {
      curl_easy_setopt(c.get(), CURLOPT_CAINFO, opts_.ca_file.c_str());
    } else {
      // Test-side control channel only; the agent always verifies.
      curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  if (method == "POST") {
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
    // With the size given, curl sends exactly body.size() bytes instead of measuring the text
    // itself.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (curl_easy_perform(c.get()) != CURLE_OK) return nullptr;
  long code = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  if (status) *status = code;
  // An empty or malformed reply parses to null even when a status was set.
  return cjson_ptr(cJSON_ParseWithLength(reply.data(), reply.size()));
}

bool fake_service::push(const std::string& message_json, double wait_seconds) const {
  // std::to_string gives 5 as 5.000000, still a valid JSON number.
  return push_args("{\"message\":" + message_json + ",\"wait_seconds\":" + std::to_string(wait_seconds) + "}");
}

bool fake_service::push_args(const std::string& args_json) const {
  long st = 0;
  control("POST", "/_control/push", args_json, &st);
  return st == 200;
}

bool fake_service::close(int code) const {
  long st = 0;
  control("POST", "/_control/close", "{\"code\":" + std::to_string(code) + "}", &st);
  return st == 200;
}

bool fake_service::configure(const std::string& script_json) const {
  long st = 0;
  control("POST", "/_control/config", script_json, &st);
  return st == 200;
}

std::vector<cjson_ptr> fake_service::frames(const std::string& type) const {
  // text=0 here and json=0 in frame_texts request only the member each reads; an empty type sends
  // no type parameter.
  cjson_ptr a = control("GET", "/_control/frames?text=0" + (type.empty() ? "" : "&type=" + type));
  return frame_list(a.get(), false, nullptr);
}

std::vector<std::string> fake_service::frame_texts(const std::string& type) const {
  cjson_ptr a = control("GET", "/_control/frames?json=0" + (type.empty() ? "" : "&type=" + type));
  std::vector<std::string> texts;
  frame_list(a.get(), true, &texts);
  return texts;
}

std::vector<cjson_ptr> fake_service::wait_frames(const std::string& type, int count, double timeout_seconds,
                                                 int since) const {
  std::string q = "/_control/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout_seconds) +
                  "&since=" + std::to_string(since) + "&text=0";
  if (!type.empty()) q += "&type=" + type;
  cjson_ptr a = control("GET", q);
  return frame_list(a.get(), false, nullptr);
}

int fake_service::next_frame_index() const {
  // When the request fails or next is not a number, 0 is returned, which as since starts from the
  // first frame.
  cjson_ptr a = control("GET", "/_control/frames?type=-");
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(a.get(), "next");
  return cJSON_IsNumber(n) ? n->valueint : 0;
}

cjson_ptr fake_service::wait_connections(int count, double timeout_seconds, bool authenticated) const {
  return control("GET", "/_control/wait_connection?count=" + std::to_string(count) +
                            "&timeout=" + std::to_string(timeout_seconds) + "&authenticated=" +
                            (authenticated ? "1" : "0"));
}

cjson_ptr fake_service::connections() const { return control("GET", "/_control/connections"); }

cjson_ptr fake_service::requests() const { return control("GET", "/_control/requests"); }
