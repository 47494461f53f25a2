// Desktop tray and file picker on a Linux desktop: GTK 3 with AppIndicator
// (which shows a plain status icon where no StatusNotifier host runs).
//
// Every GTK object lives on the main thread. Other threads only post work to
// the main loop (g_idle_add keeps the order of posting) or wait for it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/service.h"
#include "platform/platform.h"
#include "platform/tray_internal.h"

namespace {

// Icons are 18 pixels square. The fallback disc in draw_dot has radius 6 and is centred at (9, 9),
// which leaves a 3-pixel margin on each side.
constexpr int kIconSize = 18;

// Lets unique_ptr release strings that GLib hands over with g_free, such as the file name that
// run_dialog gets from the chooser.
struct g_free_deleter {
  void operator()(void* p) const { g_free(p); }
};

// Opens the dashboard and ends the application; the desktop's menu and
// re-open requests land here, always on the main thread.
class TrayDelegate {
 public:
  // The service pointer may be null. In that case dashboard_url keeps its default port.
  explicit TrayDelegate(service_state* service) : service_(service) {}

  std::string dashboard_url() const {
    int port = 8742;
    if (service_ && service_->config) port = service_->config->dashboard_port;
    char url[128];
    snprintf(url, sizeof url, "http://localhost:%d", port);
    return url;
  }

  // platform_open_browser returns after its short-lived middle child exits, so a menu click does
  // not wait for the browser.
  void openDashboard() const { platform_open_browser(dashboard_url().c_str()); }
  // A re-open request from the desktop shows the dashboard the same way the menu item does.
  void reopen() const { openDashboard(); }
  void quit();

 private:
  // Not owned here.
  service_state* service_;
};

// Set by platform_tray_init. platform_tray_run reads it to build the delegate and to find the
// initial connection state.
service_state* g_tray_service = nullptr;
// Points at the delegate on platform_tray_run's stack. It is cleared before that function returns,
// so a later quit_from_idle falls back to end_loop.
TrayDelegate* g_tray_delegate = nullptr;
// Atomic because platform_tray_update_status reads it from any thread. Both quit and the end of
// platform_tray_run take it with exchange, so only one of them drops the indicator reference.
std::atomic<AppIndicator*> g_status_item{nullptr};
// True from just before gtk_main until it returns. platform_pick_file and pick_on_main read it to
// decide whether a dialog can still be shown.
std::atomic<bool> g_loop_running{false};
// Set by end_loop and not cleared in this file. A quit that arrives before the loop starts
// therefore keeps gtk_main from running, and later pick requests return -1 at once.
std::atomic<bool> g_quit_requested{false};
std::string g_icon_connected;     // files the indicator shows (18 x 18 PNG)
std::string g_icon_disconnected;
std::string g_icon_dir;           // private folder holding them

// --- icons -----------------------------------------------------------------

std::string make_icon_dir() {
  // Prefers the per-user runtime folder and uses /tmp when GLib reports none or an empty one.
  const char* base = g_get_user_runtime_dir();
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-tray-XXXXXX";
  // mkdtemp rewrites the six X characters in place, so it needs a writable, zero-terminated copy
  // of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // On failure the folder name stays empty, and remove_icon_dir then has nothing to delete.
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

// Draws the fallback icon: a filled disc in the given colour on a new ARGB surface, which starts
// fully transparent.
GdkPixbuf* draw_dot(double r, double g, double b) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  cairo_arc(cr, 3 + 6, 3 + 6, 6, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_fill(cr);
  cairo_destroy(cr);
  // The pixbuf holds its own copy of the pixels, so the surface can be destroyed right after.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// Loads the icon file at 18 x 18, or draws the coloured dot in its place, and
// writes the result into the private folder. Returns the path to show.
std::string prepare_icon(const std::string& path, const char* loaded_msg, double r, double g, double b,
                         const char* out_name) {
  GError* err = nullptr;
  // Passing FALSE for keeping the aspect ratio stretches the image to exactly 18 x 18.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), kIconSize, kIconSize, FALSE, &err);
  if (pixbuf) {
    // loaded_msg is used as a format string whose single argument is the path.
    log_write(KC_LOG_INFO, "platform", loaded_msg, path.c_str());
  } else {
    // GLib may set err on failure, so it is freed before the fallback disc is drawn.
    if (err) g_error_free(err);
    log_write(KC_LOG_WARN, "platform", "Could not load tray icon: %s — using fallback", path.c_str());
    pixbuf = draw_dot(r, g, b);
  }
  std::string out = g_icon_dir + "/" + out_name;
  // The returned path is empty when there is no pixbuf or when saving fails.
  if (!pixbuf || !gdk_pixbuf_save(pixbuf, out.c_str(), "png", nullptr, NULL)) out.clear();
  if (pixbuf) g_object_unref(pixbuf);
  return out;
}

// Deletes both icon files before the folder itself, because rmdir only removes an empty folder.
void remove_icon_dir() {
  if (g_icon_dir.empty()) return;
  for (const std::string& f : {g_icon_connected, g_icon_disconnected})
    if (!f.empty()) unlink(f.c_str());
  rmdir(g_icon_dir.c_str());
  g_icon_dir.clear();
}

// --- status updates ----------------------------------------------------------

gboolean apply_status(gpointer data) {
  // The state travels inside the pointer via GINT_TO_POINTER, so nothing has to be freed.
  int state = GPOINTER_TO_INT(data);
  // Read again on the main thread, because a quit may have released the indicator after this
  // update was posted.
  AppIndicator* item = g_status_item.load();
  if (item) {
    // Any state other than WS_STATE_CONNECTED shows the disconnected icon.
    const std::string& icon = state == WS_STATE_CONNECTED ? g_icon_connected : g_icon_disconnected;
    app_indicator_set_icon_full(item, icon.c_str(), state == WS_STATE_CONNECTED ? "Connected" : "Disconnected");
  }
  return G_SOURCE_REMOVE;
}

// --- quitting ------------------------------------------------------------------

void end_loop() {
  // The flag is set first so that platform_tray_run also sees a quit that came before the loop
  // started.
  g_quit_requested = true;
  if (g_loop_running) gtk_main_quit();
}

void TrayDelegate::quit() {
  // exchange takes the reference out atomically, so a second quit or the cleanup in
  // platform_tray_run finds null and does not unref it again.
  AppIndicator* item = g_status_item.exchange(nullptr);
  if (item) {
    app_indicator_set_status(item, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(item);
  }
  end_loop();
}

// Runs on the main thread. Without a delegate, before or after platform_tray_run, only the quit
// flag is set.
gboolean quit_from_idle(gpointer) {
  if (g_tray_delegate) g_tray_delegate->quit();
  else end_loop();
  return G_SOURCE_REMOVE;
}

void on_open_dashboard(GtkMenuItem*, gpointer) {
  if (g_tray_delegate) g_tray_delegate->openDashboard();
}

// GTK calls this on the main thread, so it quits directly instead of posting, as
// platform_tray_quit does.
void on_quit(GtkMenuItem*, gpointer) {
  if (g_tray_delegate) g_tray_delegate->quit();
}

GtkWidget* build_menu() {
  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  GtkWidget* open = gtk_menu_item_new_with_label("Open Dashboard");
  g_signal_connect(open, "activate", G_CALLBACK(on_open_dashboard), nullptr);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  // Ctrl+Q is shown next to Quit and belongs to the accel group attached to this menu.
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  return menu;
}

// --- file picker -------------------------------------------------------------

struct pick_job {
  const char* title;
  const char* extensions;
  char* out;
  int out_size;
  // Stays -1 unless the user accepts a file and it is copied into out.
  int result = -1;
  // Guarded by m. The waiter in platform_pick_file sleeps on cv until this turns true.
  bool done = false;
  std::mutex m;
  std::condition_variable cv;
};

// Guards only g_pick_waiting. finish_job releases this lock before it takes a job's own m.
std::mutex g_pick_mutex;
std::vector<pick_job*> g_pick_waiting;  // jobs posted to the loop and not yet finished

// A pattern matching the extension in any letter case ("png" -> "*.[pP][nN][gG]").
std::string case_free_pattern(const std::string& ext) {
  // Letters become bracketed pairs, and glob characters are bracketed so that they match
  // themselves. For example, "Jp2" gives "*.[jJ][pP]2" and "a*" gives "*.[aA][*]".
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

}  // namespace

// Splits "png, jpg,,bmp" at commas, trims white space, drops empty pieces.
std::vector<std::string> tray_split_extensions(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string all(list);
  size_t start = 0;
  // The <= condition also visits the piece after the last comma. For "a," the pieces are "a" and
  // "", which yields ["a"].
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string piece = all.substr(start, comma - start);
    // A piece made only of white space has no non-blank character, so b is npos and the piece is
    // dropped.
    size_t b = piece.find_first_not_of(" \t\r\n\v\f");
    size_t e = piece.find_last_not_of(" \t\r\n\v\f");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

namespace {

void run_dialog(pick_job* job) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(job->title ? job->title : "", nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // Local-only makes gtk_file_chooser_get_filename return a path on this machine.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  std::vector<std::string> exts = tray_split_extensions(job->extensions);
  // With no usable extension, no filter is added and every file is listed.
  if (!exts.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    for (const std::string& e : exts) {
      gtk_file_filter_add_pattern(filter, case_free_pattern(e).c_str());
      // The filter's name shows the extensions as typed, such as "*.png, *.jpg", while its
      // patterns match any letter case.
      name += (name.empty() ? "*." : ", *.") + e;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  // The dialog has no parent window, so it is kept above and presented to avoid opening behind
  // other windows.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // gtk_dialog_run blocks in a nested loop until the user answers. Other posted work keeps being
  // dispatched in the meantime.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    std::unique_ptr<char, g_free_deleter> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    // A path that is not valid UTF-8 leaves result at -1, as a cancel does.
    if (path && job->out && job->out_size > 0 && g_utf8_validate(path.get(), -1, nullptr)) {
      snprintf(job->out, static_cast<size_t>(job->out_size), "%s", path.get());
      job->result = 0;
    }
  }
  gtk_widget_destroy(dialog);
}

// The job leaves the waiting list before it is signalled, so release_pick_waiters cannot reach it
// after the waiter has returned and its stack job is gone.
void finish_job(pick_job* job) {
  {
    std::lock_guard<std::mutex> lock(g_pick_mutex);
    std::erase(g_pick_waiting, job);
  }
  std::lock_guard<std::mutex> lock(job->m);
  job->done = true;
  job->cv.notify_all();
}

gboolean pick_on_main(gpointer data) {
  auto* job = static_cast<pick_job*>(data);
  // A job dispatched after a quit request is finished without a dialog, so its result stays -1.
  if (g_loop_running && !g_quit_requested) run_dialog(job);
  finish_job(job);
  return G_SOURCE_REMOVE;
}

// Releases every thread still waiting for a dialog once the loop has ended.
void release_pick_waiters() {
  // The shared list is emptied under the lock, and each job is then signalled outside it.
  std::vector<pick_job*> jobs;
  {
    std::lock_guard<std::mutex> lock(g_pick_mutex);
    jobs.swap(g_pick_waiting);
  }
  for (pick_job* job : jobs) {
    std::lock_guard<std::mutex> lock(job->m);
    job->done = true;
    job->cv.notify_all();
  }
}

// Set once gtk_init_check has succeeded, which makes later calls skip initialisation.
bool gtk_ready = false;

}  // namespace

int platform_tray_available() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  // Without a non-empty DISPLAY or WAYLAND_DISPLAY there is no session, and GTK is not
  // initialised.
  if (!(x11 && *x11) && !(wayland && *wayland)) return 0;
  if (!gtk_ready) gtk_ready = gtk_init_check(nullptr, nullptr);
  return gtk_ready ? 1 : 0;
}

// Only stores the service for platform_tray_run and always returns 0.
int platform_tray_init(service_state* state) {
  g_tray_service = state;
  return 0;
}

void platform_tray_run() {
  if (!gtk_ready && !platform_tray_available()) {
    log_write(KC_LOG_WARN, "platform", "No desktop session: the tray cannot be shown");
    return;
  }
  TrayDelegate delegate(g_tray_service);
  g_tray_delegate = &delegate;

  char res_dir[1024];
  // The icons are looked up in a Resources folder next to the executable's folder.
  snprintf(res_dir, sizeof res_dir, "%s/../Resources", platform_get_exe_dir());
  log_write(KC_LOG_INFO, "platform", "Loading tray icons from: %s", res_dir);
  // The private folder must exist before prepare_icon builds its output paths from it.
  g_icon_dir = make_icon_dir();
  std::string res(res_dir);
  g_icon_connected = prepare_icon(res + "/icon_connected.png", "Loaded connected icon: %s", 0.20, 0.78, 0.35,
                                  "connected.png");
  g_icon_disconnected = prepare_icon(res + "/icon_disconnected.png", "Loaded disconnected icon: %s", 1.0, 0.23,
                                     0.19, "disconnected.png");

  // Starts with the disconnected icon. The real state is applied by the apply_status call posted
  // below, which runs once the loop starts.
  AppIndicator* item = app_indicator_new("kestrova-client", g_icon_disconnected.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (item) {
    app_indicator_set_status(item, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(item, "KestrovaClient");
    // Published only after the indicator is configured, so updates posted from other threads find
    // it ready.
    g_status_item = item;
    int state = g_tray_service ? g_tray_service->ws_state : 0;
    g_idle_add(apply_status, GINT_TO_POINTER(state));
    app_indicator_set_menu(item, GTK_MENU(build_menu()));
  }

  log_write(KC_LOG_INFO, "platform", "System tray initialized");
  // platform_tray_quit only posts work to the loop, so its end_loop runs inside gtk_main and finds
  // this flag set.
  g_loop_running = true;
  // A signal that arrived before the loop existed already stopped the service.
  bool stopped_early = g_tray_service && !g_tray_service->running;
  if (!g_quit_requested && !stopped_early) gtk_main();
  g_loop_running = false;
  // Once the loop has ended no posted pick job will be dispatched, so every waiter is released
  // with result -1.
  release_pick_waiters();

  // Null when a quit has already released the indicator.
  AppIndicator* left = g_status_item.exchange(nullptr);
  if (left) g_object_unref(left);
  g_tray_delegate = nullptr;
  remove_icon_dir();
}

// Any thread (the signal watcher of tray mode): ends the loop like Quit.
void platform_tray_quit() { g_idle_add(quit_from_idle, nullptr); }

void platform_tray_update_status(int ws_state) {
  // Updates are dropped while there is no indicator. Otherwise they are posted so the icon changes
  // on the main thread.
  if (!g_status_item.load()) return;
  g_idle_add(apply_status, GINT_TO_POINTER(ws_state));
}

int platform_pick_file(const char* title, const char* extensions, char* out, int out_size) {
  // Without a running event loop (headless mode) no dialog can be shown: answer at once.
  if (!g_loop_running || g_quit_requested) return -1;
  pick_job job;
  job.title = title;
  job.extensions = extensions;
  job.out = out;
  job.out_size = out_size;
  // On the main thread, for example inside a GTK callback, posting and then waiting would block
  // the very loop that must run the job, so the dialog runs directly.
  if (g_main_context_is_owner(g_main_context_default())) {
    run_dialog(&job);
    return job.result;
  }
  {
    std::lock_guard<std::mutex> lock(g_pick_mutex);
    // Listed before posting, so that if the loop ends first, release_pick_waiters still wakes this
    // thread.
    g_pick_waiting.push_back(&job);
  }
  g_idle_add(pick_on_main, &job);
  std::unique_lock<std::mutex> lock(job.m);
  // The job lives on this stack, so this call does not return until the job is marked done.
  job.cv.wait(lock, [&] { return job.done; });
  return job.result;
}
