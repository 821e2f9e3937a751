// Owning smart pointers for GLib, GObject and WebKit references, so that every reference
// the shell takes is released exactly once. Use only on the main thread for GTK/WebKit
// objects; GLib values (strings, errors, bytes) may be released anywhere.
#pragma once

#include <glib-object.h>

#include <memory>

namespace larkspan_shell {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

// Takes over a full reference (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>(p);
}

// Adds a reference of our own to a borrowed ("transfer none") object.
template <class T>
GObjectPtr<T> retain(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

using GCharPtr = std::unique_ptr<char, FreeWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;

}  // namespace larkspan_shell
