#include "zemtra/token_shelf.h"

#include <algorithm>
#include <utility>

namespace lumo::zemtra {

std::shared_ptr<TokenCache> TokenShelf::for_identity(const StoreConfig& config) {
  std::lock_guard lock(mu_);
  // The TLS settings belong to the identity: another CA or server name may reach another store
  // at the same address, and a client certificate is an identity of its own.
  Identity id{config.endpoint, config.client_id, config.client_secret, config.tls};
  auto it = slots_.find(id);
  if (it == slots_.end()) {
    make_room();
    it = slots_.emplace(std::move(id), Slot{std::make_shared<TokenCache>(), 0}).first;
  }
  it->second.last_use = ++clock_;
  return it->second.cache;
}

std::size_t TokenShelf::size() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void TokenShelf::make_room() {
  // An identity no open connection uses goes first; among equals, the least recently asked for.
  const auto order = [](const auto& slot) {
    return std::pair(slot.second.cache.use_count() > 1, slot.second.last_use);
  };
  while (slots_.size() >= capacity_ && !slots_.empty()) {
    slots_.erase(std::min_element(slots_.begin(), slots_.end(), [&](const auto& a, const auto& b) {
      return order(a) < order(b);
    }));
  }
}

}  // namespace lumo::zemtra
