/*
 * Wraps GLib's Base64 and URI routines, copying results into standard strings before freeing
 * GLib's buffers.
 */
#include "platform/codec.h"

#include <glib.h>

namespace quarvel::platform {

std::string base64_encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string base64_decode(std::string_view text) {
  // GLib reads up to a NUL, which a string_view need not have.
  const std::string terminated(text);
  gsize n = 0;
  guchar* bytes = g_base64_decode(terminated.c_str(), &n);
  std::string out(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return out;
}

std::optional<UrlParts> split_url(const std::string& url) {
  gchar* host = nullptr;
  gchar* path = nullptr;
  std::optional<UrlParts> out;
  if (g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path, nullptr, nullptr,
                  nullptr)) {
    // The path arrives still encoded: "/a%20b" becomes "/a b". A bad escape such as "%zz" yields
    // null, and the path is then kept as written.
    gchar* decoded = g_uri_unescape_string(path, nullptr);
    out = UrlParts{host ? host : "", decoded ? decoded : path};
    g_free(decoded);
  }
  g_free(path);
  g_free(host);
  return out;
}

}  // namespace quarvel::platform
