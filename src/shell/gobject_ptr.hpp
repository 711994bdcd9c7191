#pragma once
// Owning handles for the GLib-family values the shell holds: GObjects, g_malloc'd texts and lists,
// GError, GBytes, GVariant and WebKit's boxed types. Each handle gives back exactly the one
// reference it holds when it goes, so no code path can leak or release twice.
#include <string>
#include <utility>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace pelmor::shell {

template <class T, void (*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller already owns (a "transfer full" return value).
  explicit Owned(T* adopted) noexcept : m_ptr(adopted) {}
  Owned(Owned&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(std::exchange(other.m_ptr, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const noexcept { return m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }

  // Gives the reference up to a callee that takes it over.
  [[nodiscard]] T* release() noexcept { return std::exchange(m_ptr, nullptr); }
  void reset(T* adopted = nullptr) noexcept {
    if (T* old = std::exchange(m_ptr, adopted)) Release(old);
  }
  // For an out-parameter that receives an owned value (`GError** error`); what was held goes first.
  T** out() noexcept {
    reset();
    return &m_ptr;
  }

 private:
  T* m_ptr = nullptr;
};

namespace release {
template <class T>
void object(T* p) {
  g_object_unref(p);
}
inline void text(gchar* p) { g_free(p); }
// A list of g_malloc'd texts, as gtk_file_chooser_get_filenames returns it.
inline void text_list(GSList* p) { g_slist_free_full(p, g_free); }
}  // namespace release

template <class T>
using GObjectPtr = Owned<T, &release::object<T>>;
using GText = Owned<gchar, &release::text>;
using GTextList = Owned<GSList, &release::text_list>;
using GErrorPtr = Owned<GError, &g_error_free>;
using GBytesPtr = Owned<GBytes, &g_bytes_unref>;
using GVariantPtr = Owned<GVariant, &g_variant_unref>;
using ScriptReplyPtr = Owned<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;
using UserScriptPtr = Owned<WebKitUserScript, &webkit_user_script_unref>;
using UserStyleSheetPtr = Owned<WebKitUserStyleSheet, &webkit_user_style_sheet_unref>;
using MemoryPressureSettingsPtr = Owned<WebKitMemoryPressureSettings, &webkit_memory_pressure_settings_free>;

// A reference of its own to an object the caller only borrows ("transfer none").
template <class T>
GObjectPtr<T> retain(T* borrowed) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(borrowed)));
}

// A floating value (a new GVariant) held as an ordinary reference.
inline GVariantPtr sink(GVariant* floating) { return GVariantPtr(g_variant_ref_sink(floating)); }

// The text of a g_malloc'd string, or `fallback` for none; the string is freed.
inline std::string take_text(gchar* owned, std::string fallback = {}) {
  GText held(owned);
  return held ? std::string(held.get()) : std::move(fallback);
}

}  // namespace pelmor::shell
