#pragma once
// The real HTTP client behind a resolver a hostile server controls: each name answers with the
// address the test gives it now, and the test may give it another between two requests (DNS
// rebinding: a name that answered remote answers 127.0.0.1 next). No name is looked up; the test's
// certificate is the only CA trusted. It keeps the origin (`named_by`) each request carried.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/http/http_client.hpp"

namespace pelmor::test {

class RebindingHttp : public http::HttpClient {
 public:
  explicit RebindingHttp(std::filesystem::path ca_file)
      : m_client(http::make_curl_client()), m_ca_file(std::move(ca_file)) {}

  // From now on `name` on `port` answers `address` (an IPv4 address, or an IPv6 one in brackets).
  void answer(const std::string& name, int port, const std::string& address) {
    std::lock_guard lock(m_mutex);
    m_answers[name + ":" + std::to_string(port)] = address;
  }
  std::vector<std::string> origins() const {
    std::lock_guard lock(m_mutex);
    return m_origins;
  }

  Result<http::Response> send(const http::Request& request) override { return m_client->send(pinned(request)); }
  Result<http::Response> download(const http::Request& request, const std::filesystem::path& dest) override {
    return m_client->download(pinned(request), dest);
  }

 private:
  http::Request pinned(const http::Request& request) {
    http::Request r = request;
    std::lock_guard lock(m_mutex);
    m_origins.push_back(r.named_by);
    for (const auto& [name, address] : m_answers) r.resolve.push_back(name + ":" + address);
    if (r.ca_file.empty()) r.ca_file = m_ca_file;
    return r;
  }

  std::shared_ptr<http::HttpClient> m_client;
  std::filesystem::path m_ca_file;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_answers;
  std::vector<std::string> m_origins;
};

}  // namespace pelmor::test
