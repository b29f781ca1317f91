#include "zemtra/token_shelf.h"

namespace lumo::zemtra {

std::shared_ptr<TokenCache> TokenShelf::for_identity(const StoreConfig& config) {
  std::lock_guard lock(mu_);
  Identity id{config.endpoint, config.client_id, config.client_secret};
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
  while (slots_.size() >= capacity_ && !slots_.empty()) {
    // Prefer an identity no open connection uses; among those (or all), the least recent.
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const bool idle = it->second.cache.use_count() == 1;
      if (victim == slots_.end()) {
        victim = it;
        continue;
      }
      const bool victim_idle = victim->second.cache.use_count() == 1;
      if ((idle && !victim_idle) ||
          (idle == victim_idle && it->second.last_use < victim->second.last_use)) {
        victim = it;
      }
    }
    slots_.erase(victim);
  }
}

}  // namespace lumo::zemtra
