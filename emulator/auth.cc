/*
 * Trades client credentials for random bearer tokens and later decides whether an authorization
 * value carries a live one. exchange stores every new token with its expiry in one map, check
 * looks it up there, and expire_all moves the stored expiries. One mutex guards that map together
 * with the lifetime and the issue count.
 */
#include "emulator/auth.h"

#include <cstddef>
#include <cstdint>
#include <random>

namespace lumo::emulator {
namespace {

// Constant-time comparison, so a wrong secret does not reveal how much of it was right.
bool same_secret(std::string_view a, std::string_view b) {
  // A length difference is noted up front but does not end the comparison: the loop runs over all
  // of b, which exchange passes as the stored secret.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(i < a.size() ? a[i] ^ b[i] : 1);
  return diff == 0;
}

std::string random_token() {
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;  // the kernel's generator
  std::string t = "zt_";
  for (int i = 0; i < 40; ++i) t.push_back(alphabet[rd() % 62]);
  return t;
}

StoreError unauthenticated(StoreCode code, std::string symbol, std::string message) {
  return StoreError::make(grpc::StatusCode::UNAUTHENTICATED, code, std::move(symbol), std::move(message));
}

}  // namespace

TokenIssuer::TokenIssuer(std::vector<ClientCredential> clients, std::chrono::seconds lifetime)
    : clients_(std::move(clients)), lifetime_(lifetime) {}

lumo::expected<IssuedToken, StoreError> TokenIssuer::exchange(std::string_view client_id,
                                                             std::string_view client_secret) {
  std::lock_guard lock(mu_);
  bool ok = false;
  // The loop does not stop at a match, and several entries may share an id: one fitting secret is
  // enough.
  for (const auto& c : clients_) ok |= c.id == client_id && same_secret(client_secret, c.secret);
  if (!ok)
    return lumo::unexpected(
        unauthenticated(StoreCode::invalid_credentials, "invalid_client", "invalid client credentials"));
  std::string token = random_token();
  auto now = Clock::now();
  // Forget tokens an hour after they expired, so a long run does not grow without bound
  // while a recently expired token is still reported as expired rather than unknown.
  std::erase_if(tokens_, [&](const auto& t) { return t.second + std::chrono::hours(1) <= now; });
  // The expiry is fixed at issue, so set_lifetime affects later tokens only.
  tokens_.emplace(token, now + lifetime_);
  ++issued_;
  return IssuedToken{std::move(token), static_cast<std::uint64_t>(lifetime_.count())};
}

lumo::expected<void, StoreError> TokenIssuer::check(std::string_view authorization) const {
  constexpr std::string_view prefix = "Bearer ";
  if (authorization.empty())
    return lumo::unexpected(unauthenticated(StoreCode::missing_token, "missing_token", "bearer token required"));
  if (!authorization.starts_with(prefix))
    return lumo::unexpected(
        unauthenticated(StoreCode::invalid_token, "invalid_token", "authorization is not a bearer token"));
  std::string_view token = authorization.substr(prefix.size());
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end())
    return lumo::unexpected(unauthenticated(StoreCode::invalid_token, "invalid_token", "bearer token is not valid"));
  // The expiry instant itself counts as expired; expire_all relies on this when it sets expiries
  // to now.
  if (Clock::now() >= it->second)
    return lumo::unexpected(unauthenticated(StoreCode::expired_token, "expired_token", "bearer token has expired"));
  return {};
}

void TokenIssuer::expire_all() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // Taking the minimum leaves tokens that expired earlier at their old time, so their removal is
  // not put off.
  for (auto& [t, expiry] : tokens_) expiry = std::min(expiry, now);
}

void TokenIssuer::set_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

std::uint64_t TokenIssuer::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

}  // namespace lumo::emulator
