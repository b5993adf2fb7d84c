#pragma once
// Ownership of the calendar library's GLib objects and errors, and the texts read from them.

#include <memory>
#include <optional>
#include <string>

#include <glib-object.h>

namespace corvalune::platform::calendar_store {

struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

inline bool blank(const char* text) {
  if (!text) return true;
  for (const char* c = text; *c; ++c)
    if (!g_ascii_isspace(*c)) return false;
  return true;
}
inline std::optional<std::string> nonblank(const char* text) {
  if (blank(text)) return std::nullopt;
  return std::string(text);
}

// The texts of a source are read as copies (the dup_ getters, which take the source's own lock): the
// registry's thread replaces them when the service announces a change, freeing the text a borrowed
// pointer would still point at on our threads.
inline std::string owned_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace corvalune::platform::calendar_store
