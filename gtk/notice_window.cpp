#include "gtk/notice_window.h"

#include "app/notice_address.h"
#include "gtk/notice_web_view.h"
#include "platform/dynamic_library.h"
#include "platform/file_ops.h"
#include "platform/module_folders.h"

#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>

namespace {

// What an area holds while its web view lives: stored on the area, freed by
// unembedBrowser.
struct NoticeHost {
  GtkWidget *view = nullptr;
  NoticeColours colours;
  std::string address; // the address tried, with its scheme
};

// The notice area's own page for a page that cannot be loaded.
gchar *failurePage(const char *, const char *reason, gpointer data) {
  const auto *host = static_cast<const NoticeHost *>(data);
  return g_strdup(noticeFailurePage(host->address, reason ? reason : "", host->colours).c_str());
}

constexpr const char *kHostKey = "pelora-notice-host";
// The colours of the area's own page, stored on the area by its creation.
constexpr const char *kColoursKey = "pelora-notice-colours";

NoticeHost *hostOf(GtkWidget *area) {
  if (!area || !GTK_IS_WIDGET(area)) return nullptr;
  return static_cast<NoticeHost *>(g_object_get_data(G_OBJECT(area), kHostKey));
}

bool webViewsAvailable() { return std::getenv(kNoWebViewVariable) == nullptr; }

// The web view module's path: in the program's own folder or the private
// library folder of its installed tree, and nowhere else (the working folder
// is the game folder, which anyone may fill). Empty when the program's folder
// is not known.
std::string noticeModulePath() {
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).empty() || ec) return {};
  const std::vector<std::string> folders = platform::moduleFolders();
  for (const std::string &folder : folders) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / kNoticeModuleName;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return (std::filesystem::path(folders.front()) / kNoticeModuleName).string();
}

// Whether the module is there to be loaded; looks at the file only, so that
// the window's first paint does not wait for the web engine.
bool noticeModulePresent() {
  const std::string path = noticeModulePath();
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The web view module, loaded on first use and kept for the life of the
// process (the web engine is never unloaded). nullptr when it cannot be
// loaded: then there are no web views, as on a system without one.
const NoticeWebViewModule *noticeModule() {
  // Held by a static pointer and never deleted: the web engine is never unloaded.
  static platform::DynamicLibrary *library = new platform::DynamicLibrary;
  static const NoticeWebViewModule *module = []() -> const NoticeWebViewModule * {
    const std::string path = noticeModulePath();
    if (path.empty()) return nullptr;
    if (!library->load({path})) {
      g_debug("notice area: %s", library->lastError().c_str());
      return nullptr;
    }
    auto entry = reinterpret_cast<NoticeWebViewModuleEntry>(library->symbol(kNoticeModuleEntry));
    const NoticeWebViewModule *found = entry ? entry() : nullptr;
    if (!found || found->version != kNoticeModuleVersion) {
      g_debug("notice area: %s is of another build", path.c_str());
      return nullptr;
    }
    return found;
  }();
  return module;
}

GtkWidget *newWebView() {
  if (!webViewsAvailable()) return nullptr;
  const NoticeWebViewModule *module = noticeModule();
  return module ? module->newView() : nullptr;
}

void onAreaDestroyed(GtkWidget *area, gpointer) { unembedBrowser(area); }

} // namespace

std::string noticeAddressToUri(const char *address) {
  if (!address) return {};
  gsize written = 0;
  gchar *utf8 = g_locale_to_utf8(address, -1, nullptr, &written, nullptr);
  if (!utf8) return {};
  std::string uri = utf8;
  g_free(utf8);
  return noticePageUri(uri);
}

int embedBrowser(GtkWidget *area) {
  if (!area || !GTK_IS_CONTAINER(area)) return -1;
  // The area holds one view; one that is taken already has no room for it.
  if (GTK_IS_BIN(area) && gtk_bin_get_child(GTK_BIN(area))) return -3;
  NoticeHost *host = new (std::nothrow) NoticeHost;
  if (!host) return -1;
  GtkWidget *view = newWebView();
  if (!view) {
    delete host;
    return -2;
  }
  gtk_container_add(GTK_CONTAINER(area), view);
  if (gtk_widget_get_parent(view) != area) {
    // Not taken by the area: nobody owns the floating view yet.
    g_object_ref_sink(view);
    g_object_unref(view);
    delete host;
    return -3;
  }
  int width = 0, height = 0;
  gtk_widget_get_size_request(area, &width, &height);
  gtk_widget_set_size_request(view, width < 0 ? 0 : width, height < 0 ? 0 : height);
  host->view = view;
  if (const NoticeColours *colours = static_cast<const NoticeColours *>(g_object_get_data(G_OBJECT(area), kColoursKey)))
    host->colours = *colours;
  // The view goes before its host (unembedBrowser), so the page maker's data outlives it.
  noticeModule()->setFailurePage(view, failurePage, host);
  g_object_set_data(G_OBJECT(area), kHostKey, host);
  g_signal_connect(area, "destroy", G_CALLBACK(onAreaDestroyed), nullptr);
  return 0;
}

int showPage(GtkWidget *area, const char *address) {
  NoticeHost *host = hostOf(area);
  if (!host || !host->view) return -1;
  const NoticeWebViewModule *module = noticeModule();
  if (!module || !module->isView(host->view)) return -5;
  const std::string uri = noticeAddressToUri(address);
  if (uri.empty()) return -6;
  host->address = uri;
  module->loadUri(host->view, uri.c_str());
  return 0;
}

void unembedBrowser(GtkWidget *area) {
  NoticeHost *host = hostOf(area);
  if (!host) return;
  g_object_set_data(G_OBJECT(area), kHostKey, nullptr);
  if (host->view && gtk_widget_get_parent(host->view) == area) {
    // A hosted view came from the module, which stays loaded.
    const NoticeWebViewModule *module = noticeModule();
    if (module && module->isView(host->view)) module->stopLoading(host->view);
    gtk_widget_destroy(host->view);
  }
  delete host;
}

GtkWidget *noticeWebView(GtkWidget *area) {
  NoticeHost *host = hostOf(area);
  return host ? host->view : nullptr;
}

namespace {

// The web view is made and the page asked for only once the window has
// painted itself: the first web view also starts the web engine's processes,
// and that must not hold back the launcher's first paint.
struct PendingPage {
  GtkWidget *area;
  std::string url;
};

gboolean startPage(gpointer data) {
  auto *pending = static_cast<PendingPage *>(data);
  GtkWidget *area = pending->area;
  if (!gtk_widget_get_parent(area)) return G_SOURCE_REMOVE; // destroyed meanwhile
  if (embedBrowser(area) != 0) {
    // No web view after all: no notice area, and no message.
    gtk_widget_hide(area);
    return G_SOURCE_REMOVE;
  }
  gtk_widget_show(noticeWebView(area));
  showPage(area, pending->url.c_str());
  return G_SOURCE_REMOVE;
}

void dropPending(gpointer data) {
  auto *pending = static_cast<PendingPage *>(data);
  g_object_unref(pending->area);
  delete pending;
}

gboolean afterFirstPaint(GtkWidget *toplevel, cairo_t *, gpointer data) {
  auto *pending = static_cast<PendingPage *>(data);
  auto *next = new PendingPage{GTK_WIDGET(g_object_ref(pending->area)), pending->url};
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, startPage, next, dropPending);
  g_signal_handlers_disconnect_by_data(toplevel, pending); // frees PENDING
  return FALSE;
}

} // namespace

GtkWidget *createNoticeWindow(GtkFixed *parent, int x, int y, int width, int height, const char *url,
                              const NoticeColours &colours) {
  // No web view on this system, or no module to make one: no notice area, and
  // no message.
  if (!parent || !webViewsAvailable() || !noticeModulePresent()) return nullptr;
  GtkWidget *area = gtk_event_box_new();
  gtk_widget_set_size_request(area, width < 0 ? 0 : width, height < 0 ? 0 : height);
  gtk_fixed_put(parent, area, x, y);
  g_object_set_data_full(G_OBJECT(area), kColoursKey, new NoticeColours(colours),
                         [](gpointer p) { delete static_cast<NoticeColours *>(p); });
  gtk_widget_show(area);
  auto *pending = new PendingPage{GTK_WIDGET(g_object_ref(area)), url ? url : ""};
  g_signal_connect_data(
      gtk_widget_get_toplevel(GTK_WIDGET(parent)), "draw", G_CALLBACK(afterFirstPaint), pending,
      [](gpointer data, GClosure *) { dropPending(data); }, G_CONNECT_AFTER);
  return area;
}
