// Client credentials and bearer tokens of the emulated store.
//
// Tokens are random, issued per exchange, and valid for the configured lifetime from the moment
// of issue (on the monotonic clock). Secrets and tokens never appear in an error message.
//
//   TokenIssuer issuer({{"grafana", "s3cret"}}, std::chrono::seconds(3600));
//   auto token = issuer.exchange("grafana", "s3cret");
//   auto ok = issuer.check("Bearer " + token->access_token);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "emulator/store_error.h"

namespace lumo::emulator {

struct ClientCredential {
  std::string id;
  std::string secret;
};

struct IssuedToken {
  std::string access_token;
  std::uint64_t expires_in_seconds = 0;
};

class TokenIssuer {
 public:
  TokenIssuer(std::vector<ClientCredential> clients, std::chrono::seconds lifetime);

  lumo::expected<IssuedToken, StoreError> exchange(std::string_view client_id, std::string_view client_secret);
  // Checks an "authorization" metadata value.
  lumo::expected<void, StoreError> check(std::string_view authorization) const;
  // Makes every token issued so far expired, as if its lifetime had passed.
  void expire_all();
  void set_lifetime(std::chrono::seconds lifetime);
  std::uint64_t issued() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  std::vector<ClientCredential> clients_;
  std::chrono::seconds lifetime_;
  std::map<std::string, Clock::time_point, std::less<>> tokens_;  // token -> expiry
  std::uint64_t issued_ = 0;
};

}  // namespace lumo::emulator
