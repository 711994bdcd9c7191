#pragma once
// An HTTP client that answers by address from a table; an address it does not know is a transport
// failure. It counts the requests each address received.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "services/http/http_client.hpp"

namespace pelmor::test {

class RoutedHttp : public http::HttpClient {
 public:
  std::map<std::string, std::pair<long, std::string>> routes;
  std::map<std::string, int> hits;
  Result<http::Response> send(const http::Request& r) override {
    hits[r.url]++;
    auto it = routes.find(r.url);
    if (it == routes.end()) return std::unexpected(std::string("Could not connect to server"));
    http::Response resp;
    resp.status = it->second.first;
    resp.body = it->second.second;
    return resp;
  }
  Result<http::Response> download(const http::Request& r, const std::filesystem::path&) override { return send(r); }
};

}  // namespace pelmor::test
