#pragma once
// Owning wrappers for the libcurl handles the client uses, and the process-wide libcurl start.
// Internal to services/http.
#include <memory>

#include <curl/curl.h>

namespace pelmor::http::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a copy of `line`; false when libcurl could not allocate.
inline bool append(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` is the same list, extended (or a new one when it was empty)
  list.reset(grown);
  return true;
}

// curl_global_init exactly once per process, from whichever thread asks first; false when it failed.
bool curl_started();

}  // namespace pelmor::http::detail
