// Token caches kept by identity, so that a connection opened again presents a token that is
// still valid instead of exchanging credentials anew.
//
// The connection cache holds a bounded number of datasources and evicts by key; a Grafana with
// more datasources than that reopens connections all the time, and one that serves many
// datasources of one store identity would exchange once per datasource. The token belongs to
// the identity (endpoint, client id, client secret and the TLS settings), not to the
// datasource, so connections of one identity share one TokenCache through the shelf. Secrets stay in memory only, as in the
// connections themselves.
//
//   TokenShelf shelf;
//   ConnectionOptions options;
//   options.tokens = shelf.for_identity(config);   // shared with earlier connections
//   auto conn = open_connection(config, options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "zemtra/connection.h"

namespace lumo::zemtra {

class TokenShelf {
 public:
  /// `capacity`: identities kept; beyond it the least recently asked-for one that no open
  /// connection uses goes first.
  explicit TokenShelf(std::size_t capacity = 64) : capacity_(capacity) {}

  /// \brief The token cache of `config`'s identity, created empty on first use.
  std::shared_ptr<TokenCache> for_identity(const StoreConfig& config);

  std::size_t size();

 private:
  // (endpoint, client id, client secret, TLS settings)
  using Identity = std::tuple<std::string, std::string, std::string, TlsSettings>;
  struct Slot {
    std::shared_ptr<TokenCache> cache;
    std::uint64_t last_use = 0;
  };
  void make_room();

  std::size_t capacity_;
  std::mutex mu_;
  std::map<Identity, Slot> slots_;
  std::uint64_t clock_ = 0;
};

}  // namespace lumo::zemtra
