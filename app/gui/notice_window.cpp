#include "app/gui/notice_window.h"

#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdlib>
#include <new>

namespace {

// What an area holds while its web view lives: stored on the area, freed by
// unembedBrowser.
struct NoticeHost {
  GtkWidget *view = nullptr;
};

constexpr const char *kHostKey = "pelora-notice-host";

NoticeHost *hostOf(GtkWidget *area) {
  if (!area || !GTK_IS_WIDGET(area)) return nullptr;
  return static_cast<NoticeHost *>(g_object_get_data(G_OBJECT(area), kHostKey));
}

// The notice area shows pages; it never saves or runs what a page offers for
// download.
void refuseDownload(WebKitWebContext *, WebKitDownload *download, gpointer) { webkit_download_cancel(download); }

gboolean decidePolicy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE; // navigation and new windows: the web view's own handling
}

WebKitWebContext *noticeContext() {
  static WebKitWebContext *context = [] {
    WebKitWebContext *c = webkit_web_context_get_default();
    // Web content runs confined; set before the first web process starts.
    webkit_web_context_set_sandbox_enabled(c, TRUE);
    g_signal_connect(c, "download-started", G_CALLBACK(refuseDownload), nullptr);
    return c;
  }();
  return context;
}

bool webViewsAvailable() { return std::getenv(kNoWebViewVariable) == nullptr; }

GtkWidget *newWebView() {
  if (!webViewsAvailable()) return nullptr;
  GtkWidget *view = webkit_web_view_new_with_context(noticeContext());
  if (!view) return nullptr;
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  return view;
}

void onAreaDestroyed(GtkWidget *area, gpointer) { unembedBrowser(area); }

bool hasScheme(const std::string &address) {
  size_t i = 0;
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return false;
  while (i < address.size() && (std::isalnum(static_cast<unsigned char>(address[i])) || address[i] == '+' ||
                                address[i] == '-' || address[i] == '.'))
    ++i;
  return address.compare(i, 3, "://") == 0;
}

} // namespace

std::string noticeAddressToUri(const char *address) {
  if (!address) return {};
  gsize written = 0;
  gchar *utf8 = g_locale_to_utf8(address, -1, nullptr, &written, nullptr);
  if (!utf8) return {};
  std::string uri = utf8;
  g_free(utf8);
  if (uri.empty()) return {};
  return hasScheme(uri) ? uri : "http://" + uri;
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
  g_object_set_data(G_OBJECT(area), kHostKey, host);
  g_signal_connect(area, "destroy", G_CALLBACK(onAreaDestroyed), nullptr);
  return 0;
}

int showPage(GtkWidget *area, const char *address) {
  NoticeHost *host = hostOf(area);
  if (!host || !host->view) return -1;
  if (!WEBKIT_IS_WEB_VIEW(host->view)) return -5;
  const std::string uri = noticeAddressToUri(address);
  if (uri.empty()) return -6;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(host->view), uri.c_str());
  return 0;
}

void unembedBrowser(GtkWidget *area) {
  NoticeHost *host = hostOf(area);
  if (!host) return;
  g_object_set_data(G_OBJECT(area), kHostKey, nullptr);
  if (host->view && gtk_widget_get_parent(host->view) == area) {
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(host->view));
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

GtkWidget *createNoticeWindow(GtkFixed *parent, int x, int y, int width, int height, const char *url) {
  // No web view on this system: no notice area, and no message.
  if (!parent || !webViewsAvailable()) return nullptr;
  GtkWidget *area = gtk_event_box_new();
  gtk_widget_set_size_request(area, width < 0 ? 0 : width, height < 0 ? 0 : height);
  gtk_fixed_put(parent, area, x, y);
  gtk_widget_show(area);
  auto *pending = new PendingPage{GTK_WIDGET(g_object_ref(area)), url ? url : ""};
  g_signal_connect_data(
      gtk_widget_get_toplevel(GTK_WIDGET(parent)), "draw", G_CALLBACK(afterFirstPaint), pending,
      [](gpointer data, GClosure *) { dropPending(data); }, G_CONNECT_AFTER);
  return area;
}
