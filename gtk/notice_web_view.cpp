// The notice area's web view: the only code that uses the web engine. Built
// as the pelora-notice.so module; nothing else is exported.
#include "gtk/notice_web_view.h"

#include <webkit2/webkit2.h>

namespace {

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

GtkWidget *newView() {
  GtkWidget *view = webkit_web_view_new_with_context(noticeContext());
  if (!view) return nullptr;
  // Drawn by the toolkit from a copy kept in this process: when a box or the
  // guide goes away, an X server without a compositor asks the window to
  // repaint, and only a kept copy can repaint the page at once (the
  // accelerated path left the window's background there until the page
  // changed).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  return view;
}

struct FailurePage {
  NoticeFailurePage make;
  gpointer data;
};

gboolean loadFailed(WebKitWebView *view, WebKitLoadEvent, gchar *uri, GError *error, gpointer data) {
  // A load stopped, or a response refused by the policy above, is no failure to show.
  if (error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                error->domain == WEBKIT_POLICY_ERROR))
    return FALSE;
  const auto *page = static_cast<const FailurePage *>(data);
  gchar *html = page->make(uri ? uri : "", error && error->message ? error->message : "", page->data);
  if (!html) return FALSE;
  // Shown for the address that failed, so that a reload tries it again.
  webkit_web_view_load_alternate_html(view, html, uri, nullptr);
  g_free(html);
  return TRUE;
}

void setFailurePage(GtkWidget *view, NoticeFailurePage make, gpointer data) {
  auto *page = new FailurePage{make, data};
  g_signal_connect_data(
      view, "load-failed", G_CALLBACK(loadFailed), page,
      [](gpointer p, GClosure *) { delete static_cast<FailurePage *>(p); }, GConnectFlags(0));
}

gboolean isView(GtkWidget *widget) { return widget && WEBKIT_IS_WEB_VIEW(widget); }

void loadUri(GtkWidget *view, const char *uri) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri); }

void stopLoading(GtkWidget *view) { webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view)); }

const NoticeWebViewModule kModule = {kNoticeModuleVersion, newView, isView, loadUri, stopLoading, setFailurePage};

} // namespace

extern "C" __attribute__((visibility("default"))) const NoticeWebViewModule *pelora_notice_web_view(void) {
  return &kModule;
}
