// Logging and the thin thread/mutex wrappers every module uses.
#pragma once

#include <pthread.h>

#define KC_LOG_DEBUG 0
#define KC_LOG_INFO 1
#define KC_LOG_WARN 2
#define KC_LOG_ERROR 3

extern int g_min_level;

void log_set_level(int level);
// One line on standard error: "HH:MM:SS [tag] LEVEL: message\n".
void log_write(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

int kc_thread_create(pthread_t* thread, void* (*fn)(void*), void* arg);
int kc_thread_join(pthread_t thread);
int kc_mutex_init(pthread_mutex_t* m);
int kc_mutex_lock(pthread_mutex_t* m);
int kc_mutex_unlock(pthread_mutex_t* m);
int kc_mutex_destroy(pthread_mutex_t* m);

// Scoped holder for a kc_mutex: locks on construction, unlocks on destruction.
class kc_lock_guard {
 public:
  explicit kc_lock_guard(pthread_mutex_t* m) : m_(m) { kc_mutex_lock(m_); }
  ~kc_lock_guard() { kc_mutex_unlock(m_); }
  kc_lock_guard(const kc_lock_guard&) = delete;
  kc_lock_guard& operator=(const kc_lock_guard&) = delete;

 private:
  pthread_mutex_t* m_;
};
