// A Core whose shared client trusts the fake service's test CA and sends to it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include "api/http.hpp"
#include "api/request.hpp"
#include "service.hpp"
#include "state.hpp"

namespace ulvo::fake {

// The shared client's settings with the test CA as the only root, and short time-outs so that a
// test of a stall does not wait long.
inline HttpConfig test_http_config() {
  HttpConfig cfg;
  cfg.roots_pem = FakeService::ca_pem();
  cfg.connect_timeout = std::chrono::seconds(5);
  cfg.request_timeout = std::chrono::seconds(20);
  return cfg;
}

inline Api test_api(const std::string& base, HttpConfig cfg = test_http_config()) {
  auto client = HttpClient::create(std::move(cfg));
  if (!client) throw std::runtime_error("http client");
  Api api;
  api.base = base;
  api.client = std::move(*client);
  return api;
}

inline CoreRef test_core(const FakeService& fake, CoreParts parts = {}, HttpConfig cfg = test_http_config()) {
  parts.api = test_api(fake.base(), std::move(cfg));
  return Core::create(std::move(parts));
}

}  // namespace ulvo::fake
