/*
 * Checks the address's scheme, then tries two openers in turn, the second only when the first is
 * missing or cannot be spawned.
 */
#include "gtk/open_address.h"

#include <gio/gio.h>

bool openWebAddress(const char *url) {
  // Only web addresses: the text is handed to the desktop's opener.
  if (!g_str_has_prefix(url, "http://") && !g_str_has_prefix(url, "https://")) return false;
  if (gchar *opener = g_find_program_in_path("xdg-open")) {
    gchar *argv[] = {opener, const_cast<gchar *>(url), nullptr};
    const gboolean started =
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, nullptr);
    g_free(opener);
    // Success means xdg-open was spawned; its exit status is not read.
    if (started) return true;
  }
  return g_app_info_launch_default_for_uri(url, nullptr, nullptr) != FALSE;
}
