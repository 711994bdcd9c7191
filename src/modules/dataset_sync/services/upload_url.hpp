#pragma once
// The presigned upload address, parsed once. The trust test is made on the parsed form and the PUT
// goes to that same form, so no second parser can read another host out of the text. The parser
// takes the absolute special-scheme URLs a storage service hands out and refuses whatever two
// URL parsers could read differently (back-slashes, white space, control bytes, percent-encoded or
// non-ASCII hosts, user info). Pure; any thread.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::dataset_sync {

struct UploadUrl {
  std::string scheme;          // lower case
  std::string host;            // lower case; IPv6 in brackets
  std::string port;            // empty for the scheme's default
  std::string path_and_query;  // from the first "/" (at least "/"), fragment dropped
  std::string href() const;
};

// "Backend returned an invalid upload URL: {}" with the parser's description.
Result<UploadUrl> parse_upload_url(std::string_view text);

// "Backend returned an untrusted upload URL" unless the scheme is https and the host lies at least
// one label below `trusted_domain` (a dot boundary).
Result<UploadUrl> check_upload_url(std::string_view text, std::string_view trusted_domain);

// The domain setting itself: non-empty lower-case letters, digits, "-" and inner dots.
Result<void> check_trusted_domain(std::string_view domain);

}  // namespace pelmor::dataset_sync
