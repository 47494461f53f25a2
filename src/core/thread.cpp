/*
 * Thin pthread wrappers: create, join and mutex init turn any nonzero pthread result into -1,
 * while lock, unlock and destroy return the pthread error code.
 */
#include "core/log.h"

int kc_thread_create(pthread_t* thread, void* (*fn)(void*), void* arg) {
  return pthread_create(thread, nullptr, fn, arg) == 0 ? 0 : -1;
}

int kc_thread_join(pthread_t thread) { return pthread_join(thread, nullptr) == 0 ? 0 : -1; }

int kc_mutex_init(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr) == 0 ? 0 : -1; }
int kc_mutex_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int kc_mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
int kc_mutex_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }
