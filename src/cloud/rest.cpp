// The plain HTTP(S) calls to the ordering service: pairing with a setup code, the
// authenticated GET (the menu), and the version check, plus the REST base-URL rule.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/json_util.h"
#include "core/log.h"
#include "platform/platform.h"

#ifndef DEFAULT_API_BASE_URL
#error "DEFAULT_API_BASE_URL must be set by the build"
#endif

// These are zero-initialised and filled only by updater_check through copy_field. A field missing
// from a later answer keeps its earlier value, and the getters return nullptr while the first byte
// is 0.
char g_latest_version[32];
char g_download_url[512];
int g_has_update = 0;

namespace {

// The version compared against the server's latest_version.
constexpr const char* AGENT_COMPARE_VERSION = "0.2.5";
constexpr size_t VERSION_TEXT_SIZE = 4096;
// The limit of 4094 means len+n is at most 4094, so the terminator written at text[len+n] stays
// inside the 4096-byte text.
constexpr size_t VERSION_BODY_LIMIT = 4094;

// These deleters let every early return in the calls below release the curl handle and header
// list.
struct curl_easy_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

struct curl_slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Owns a response_buf for one request.
struct response_holder {
  // Starts out empty, so the destructor's free of nullptr does nothing when init never ran or
  // failed.
  response_buf buf{nullptr, 0, 0};
  ~response_holder() { response_buf_free(&buf); }
};

// Peer and host verification are always on; the CA file when the platform names one,
// else libcurl's own store.
void set_tls_options(CURL* c) {
  // VERIFYHOST 2 requires the certificate to match the host name. NOSIGNAL keeps libcurl from
  // using signals for its timeouts, which matters because these calls run off the main thread.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = platform_ca_bundle()) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

// Sets what every call shares (URL, where the body goes, timeout, TLS), runs the
// request and returns libcurl's result; *status gets the HTTP status (0 when none).
CURLcode perform_request(CURL* c, const char* url, curl_write_callback write, void* write_data, long timeout_s,
                         long* status) {
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, write_data);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  set_tls_options(c);
  CURLcode rc = curl_easy_perform(c);
  *status = 0;
  // *status is zeroed before the lookup, so a request that got no HTTP answer reports 0 rather
  // than a stale value.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  return rc;
}

// Copies only when the member is a string, truncated to size-1 characters. Otherwise dst is left
// unchanged.
void copy_field(char* dst, size_t size, const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsString(item)) snprintf(dst, size, "%s", item->valuestring);
}

// Reads "major.minor.patch" (digits only; anything after the third number is ignored).
bool read_version(const char* text, long v[3]) {
  // Each part must start with a digit, so signs and spaces are rejected. For example,
  // "1.10.3-beta" gives {1,10,3} and stops at '-', while "1.2" fails because the third part is
  // missing.
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    // Rejects numbers that overflow long or exceed INT_MAX.
    if (errno == ERANGE || n > INT_MAX) return false;
    v[i] = n;
    p = end;
    if (i < 2) {
      if (*p != '.') return false;
      ++p;
    }
  }
  return true;
}

}  // namespace

// A capacity of 0 is raised to 1 so the terminator always fits. On failure the buffer is left with
// null data and capacity 0.
int response_buf_init(response_buf* buf, size_t capacity) {
  if (capacity == 0) capacity = 1;
  buf->data = static_cast<char*>(malloc(capacity));
  buf->length = 0;
  buf->capacity = buf->data ? capacity : 0;
  if (!buf->data) return -1;
  buf->data[0] = '\0';
  return 0;
}

void response_buf_free(response_buf* buf) {
  free(buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
}

// Returning anything other than size*count makes libcurl abort the transfer with a write error.
// The checks first rule out overflow of size*count and of length+n+1.
size_t curl_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* buf = static_cast<response_buf*>(user);
  if (count && size > SIZE_MAX / count) return 0;
  size_t n = size * count;
  if (n > SIZE_MAX - buf->length - 1) return 0;
  size_t cap = buf->capacity;
  // Doubles the capacity, starting from 64 when it is 0, until length+n+1 fits. For example,
  // capacity 4096 with length 4000 and n 200 needs 4201, so it grows to 8192.
  while (cap < buf->length + n + 1) {
    if (cap > SIZE_MAX / 2) return 0;
    cap = cap ? cap * 2 : 64;
  }
  if (cap != buf->capacity) {
    char* grown = static_cast<char*>(realloc(buf->data, cap));
    if (!grown) return 0;
    buf->data = grown;
    buf->capacity = cap;
  }
  memcpy(buf->data + buf->length, data, n);
  buf->length += n;
  buf->data[buf->length] = '\0';
  return n;
}

// Finds the current end with strlen, so the text must start NUL-terminated, as updater_check
// ensures. For example, len 4000 plus n 100 gives 4100, which is over 4094, so 0 is returned and
// the transfer is aborted.
size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* text = static_cast<char*>(user);
  if (count && size > SIZE_MAX / count) return 0;
  size_t n = size * count;
  size_t len = strlen(text);
  if (n > VERSION_BODY_LIMIT || len + n > VERSION_BODY_LIMIT) return 0;
  memcpy(text + len, data, n);
  text[len + n] = '\0';
  return n;
}

void derive_api_base_url(const char* server_url, char out[512]) {
  if (server_url && strncmp(server_url, "wss://", 6) == 0) {
    snprintf(out, 512, "https://%s", server_url + 6);
  } else if (server_url && strncmp(server_url, "ws://", 5) == 0) {
    snprintf(out, 512, "http://%s", server_url + 5);
  } else {
    snprintf(out, 512, "%s", DEFAULT_API_BASE_URL);
  }
}

// POSTs {"setup_code":...} as JSON with a 15 s timeout. The body is parsed whatever the status, so
// a failure's "detail" can be logged, but a non-JSON body returns -1 even on HTTP 200.
int activate_with_setup_code(client_config* cfg, const char* base_url, const char* setup_code) {
  constexpr const char* TAG = "activate";
  cjson_ptr body_json(cJSON_CreateObject());
  if (!body_json) return -1;
  cJSON_AddStringToObject(body_json.get(), "setup_code", setup_code ? setup_code : "");
  cstr_ptr body(cJSON_PrintUnformatted(body_json.get()));
  if (!body) return -1;
  char url[1024];
  snprintf(url, sizeof url, "%s/api/print-client/activate", base_url ? base_url : "");

  response_holder resp;
  if (response_buf_init(&resp.buf, 4096) != 0) return -1;
  curl_easy_ptr c(curl_easy_init());
  if (!c) return -1;
  curl_slist_ptr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return -1;

  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.get());
  long status = 0;
  CURLcode rc = perform_request(c.get(), url, curl_write_cb, &resp.buf, 15L, &status);
  // Frees the handle before the header list it refers to. Both are released before the response is
  // parsed.
  c.reset();
  headers.reset();

  if (rc != CURLE_OK) {
    log_write(KC_LOG_ERROR, TAG, "curl error: %s", curl_easy_strerror(rc));
    return -1;
  }
  cjson_ptr answer(cJSON_ParseWithLength(resp.buf.data, resp.buf.length));
  if (!answer) {
    log_write(KC_LOG_ERROR, TAG, "Failed to parse activate response");
    return -1;
  }
  // On 200, copies the four fields into cfg. Fields that are absent or not strings leave cfg's old
  // values, and nothing is saved here.
  if (status == 200) {
    copy_field(cfg->restaurant_id, sizeof cfg->restaurant_id, answer.get(), "restaurant_id");
    copy_field(cfg->api_key, sizeof cfg->api_key, answer.get(), "api_key");
    copy_field(cfg->server_url, sizeof cfg->server_url, answer.get(), "server_url");
    copy_field(cfg->restaurant_name, sizeof cfg->restaurant_name, answer.get(), "restaurant_name");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(answer.get(), "restaurant_name");
    log_write(KC_LOG_INFO, TAG, "Activated restaurant: %s (%s)", cfg->restaurant_id,
              cJSON_IsString(name) ? name->valuestring : "");
    return 0;
  }
  const cJSON* detail = cJSON_GetObjectItemCaseSensitive(answer.get(), "detail");
  log_write(KC_LOG_ERROR, TAG, "Activate failed (HTTP %ld): %s", status,
            cJSON_IsString(detail) ? detail->valuestring : "unknown");
  return -1;
}

// On success *result owns the parsed tree and the caller must delete it. On any failure *result is
// left untouched.
int api_get_authenticated(const char* base_url, const char* path, const char* api_key, cJSON** result) {
  constexpr const char* TAG = "activate";
  char url[1024];
  snprintf(url, sizeof url, "%s%s", base_url ? base_url : "", path ? path : "");
  response_holder resp;
  if (response_buf_init(&resp.buf, 65536) != 0) return -1;
  char auth[600];
  // An api_key too long for the 600-byte header line is truncated by snprintf.
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", api_key ? api_key : "");
  curl_easy_ptr c(curl_easy_init());
  if (!c) return -1;
  curl_slist_ptr headers(curl_slist_append(nullptr, auth));
  if (!headers) return -1;

  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  long status = 0;
  CURLcode rc = perform_request(c.get(), url, curl_write_cb, &resp.buf, 15L, &status);
  c.reset();
  headers.reset();

  // A non-200 answer with CURLE_OK is logged with libcurl's text for success alongside the HTTP
  // status.
  if (rc == CURLE_OK && status == 200) {
    cJSON* parsed = cJSON_ParseWithLength(resp.buf.data, resp.buf.length);
    if (!parsed) return -1;
    *result = parsed;
    return 0;
  }
  log_write(KC_LOG_ERROR, TAG, "API GET %s failed: %s (HTTP %ld)", path ? path : "", curl_easy_strerror(rc),
            status);
  return -1;
}

// Returns -1 for an empty base URL, a network or HTTP failure, or a body that is not JSON. It
// returns 1 when the server's version is newer and 0 otherwise, including when either version
// cannot be read.
int updater_check(const char* base_url) {
  constexpr const char* TAG = "updater";
  if (!base_url || !*base_url) return -1;
  char url[1024];
  snprintf(url, sizeof url, "%s/api/client/version", base_url);
  char text[VERSION_TEXT_SIZE];
  text[0] = '\0';
  curl_easy_ptr c(curl_easy_init());
  if (!c) return -1;
  long status = 0;
  CURLcode rc = perform_request(c.get(), url, write_cb, text, 10L, &status);
  c.reset();

  if (rc != CURLE_OK || status != 200) {
    log_write(KC_LOG_DEBUG, TAG, "Version check failed: %s (HTTP %ld)", curl_easy_strerror(rc), status);
    return -1;
  }
  cjson_ptr answer(cJSON_Parse(text));
  if (!answer) return -1;
  copy_field(g_latest_version, sizeof g_latest_version, answer.get(), "latest_version");
  copy_field(g_download_url, sizeof g_download_url, answer.get(), "download_url");

  long latest[3], ours[3];
  if (g_latest_version[0] && read_version(g_latest_version, latest) && read_version(AGENT_COMPARE_VERSION, ours)) {
    int cmp = 0;
    // Compares part by part and stops at the first difference. For example, "0.10.0" against
    // "0.2.5" is equal at 0, then 10 > 2 gives 1.
    for (int i = 0; i < 3 && cmp == 0; ++i) cmp = latest[i] > ours[i] ? 1 : latest[i] < ours[i] ? -1 : 0;
    if (cmp > 0) {
      // g_has_update is only ever set to 1 here and is never cleared by a later check.
      g_has_update = 1;
      log_write(KC_LOG_INFO, TAG, "Update available: %s -> %s", AGENT_COMPARE_VERSION, g_latest_version);
      return 1;
    }
  }
  log_write(KC_LOG_DEBUG, TAG, "Up to date (%s)", AGENT_COMPARE_VERSION);
  return 0;
}

const char* updater_get_latest_version() { return g_latest_version[0] ? g_latest_version : nullptr; }

const char* updater_get_download_url() { return g_download_url[0] ? g_download_url : nullptr; }

int updater_has_update() { return g_has_update; }
