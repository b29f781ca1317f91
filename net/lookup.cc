/*
 * Turns a host and port into socket addresses, asking the network only when it must. lookup_host()
 * first rejects implausible names, then answers address literals and localhost by itself, and
 * hands what remains to a c-ares channel owned by a Resolver. The channel reports through
 * on_answer(), which fills an Answer on the caller's stack while wait_for_answer() watches its
 * done flag. A successful result holds at least one address.
 */
#include "net/lookup.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/ares_wait.h"

namespace lumo::net {
namespace {

// Expects ip in network byte order, 4 bytes for AF_INET and 16 otherwise, and port in host order.
// A family other than AF_INET is taken as IPv6.
Address make_address(const void* ip, int family, std::uint16_t port) {
  Address a;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip, sizeof sin->sin_addr);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip, sizeof sin6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// Compares raw bytes, padding included, so two addresses match only if the bytes make_address()
// does not set are equal too.
bool same_address(const Address& a, const Address& b) {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// Only what a host name or an address literal can hold: the host also goes into messages.
bool plausible_host(std::string_view host) {
  // 253 is the longest a DNS name can be in text; the 2 leave room for the brackets that
  // lookup_host() strips later.
  if (host.empty() || host.size() > 253 + 2) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
}

// Matches "localhost" and names below it in any letter case; "notlocalhost" fails, as it has
// neither the exact length nor the dot. Suffixes must be given in lower case, because only the
// host's side is folded.
bool is_localhost(std::string_view host) {
  auto lower_ends_with = [&](std::string_view suffix) {
    if (host.size() < suffix.size()) return false;
    const auto tail = host.substr(host.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  // A fully qualified "localhost." counts as well; only this function's copy of the view is
  // shortened.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return (host.size() == 9 && lower_ends_with("localhost")) || lower_ends_with(".localhost");
}

// Puts the host into the message as given, so call it only after plausible_host() has accepted the
// name. The kind matters to send_request(), which treats timed_out and aborted as final and others
// as worth a retry.
Failure lookup_error(std::string_view host, std::string_view why,
                     FailureKind kind = FailureKind::unavailable) {
  std::string message = "name lookup of ";
  message.append(host);
  message.append(" failed: ");
  message.append(why);
  return Failure{kind, std::move(message), {}};
}

void init_library() {
  static std::once_flag once;
  // Process-wide set-up; on Linux it cannot fail in a way a lookup could recover from, and a
  // failure shows up as ares_init_options failing.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Shared by lookup_host() and on_answer(). The port, in host order, goes in before the query
// starts; the callback fills in the rest.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::uint16_t port = 0;
  std::vector<Address> addresses;
};

// c-ares hands over ownership of result, so each path has to reach the free at the end. It may run
// inside ares_getaddrinfo() itself, during the wait, or while the channel is destroyed.
void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_addr == nullptr) continue;
      Address a;
      // The length is checked before the cast, so a short entry is skipped rather than read past
      // its end.
      if (n->ai_family == AF_INET && n->ai_addrlen >= static_cast<int>(sizeof(sockaddr_in))) {
        a = make_address(&reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, AF_INET,
                         answer->port);
      } else if (n->ai_family == AF_INET6 &&
                 n->ai_addrlen >= static_cast<int>(sizeof(sockaddr_in6))) {
        a = make_address(&reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, AF_INET6,
                         answer->port);
      } else {
        continue;
      }
      // Keeps the first of equal addresses and the resolver's order: A, B, A becomes A, B, so a
      // dead address is not tried twice.
      const bool seen = std::any_of(answer->addresses.begin(), answer->addresses.end(),
                                    [&](const Address& b) { return same_address(a, b); });
      if (!seen) answer->addresses.push_back(a);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// One resolver per lookup: nothing is shared between threads, and each lookup reads the
// system's resolver configuration as it is now.
class Resolver {
 public:
  Resolver() {
    init_library();
    ares_options options{};
    options.timeout = 2000;  // per try; the caller's deadline bounds the whole lookup
    options.tries = 3;
    // The mask tells c-ares which fields of options to read; a field set without its flag would be
    // ignored.
    ok_ = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) == ARES_SUCCESS;
  }
  ~Resolver() {
    // A channel whose set-up failed must not be destroyed, hence the check.
    if (ok_) ares_destroy(channel_);  // answers a pending query with ARES_EDESTRUCTION
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  bool ok() const { return ok_; }
  ares_channel channel() const { return channel_; }

 private:
  ares_channel channel_{};
  bool ok_ = false;
};

}  // namespace

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return "?";
}

lumo::expected<std::vector<Address>, Failure> lookup_host(std::string_view host, std::uint16_t port,
                                                           Deadline deadline,
                                                           const LookupOptions& options) {
  const AbortSignal* abort = options.abort;
  if (!plausible_host(host)) {
    return lumo::unexpected(
        Failure{FailureKind::invalid_input, "name lookup failed: not a host name", {}});
  }
  // inet_pton() and c-ares need a terminated string, which a string_view does not promise.
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  unsigned char ip[16];
  if (inet_pton(AF_INET, name.c_str(), ip) == 1) return std::vector{make_address(ip, AF_INET, port)};
  if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    return std::vector{make_address(ip, AF_INET6, port)};
  }
  if (is_localhost(name)) {
    const in_addr v4{htonl(INADDR_LOOPBACK)};
    return std::vector{make_address(&v4, AF_INET, port), make_address(&in6addr_loopback, AF_INET6, port)};
  }

  // The answer outlives the resolver: destroying a channel with a query still pending (a time-out
  // or an abort returns early) calls on_answer once more, with ARES_EDESTRUCTION.
  Answer answer;
  answer.port = port;
  Resolver resolver;
  if (!resolver.ok()) return lumo::unexpected(lookup_error(host, "the resolver could not start"));
  // An empty list leaves the channel with the servers of the system's configuration.
  if (!options.nameservers.empty() &&
      ares_set_servers_ports_csv(resolver.channel(), options.nameservers.c_str()) != ARES_SUCCESS) {
    return lumo::unexpected(lookup_error(host, "invalid name server list"));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service name is passed, so the entries carry no useful port; on_answer() writes answer.port
  // into each address.
  ares_getaddrinfo(resolver.channel(), name.c_str(), nullptr, &hints, on_answer, &answer);

  switch (wait_for_answer(resolver.channel(), answer.done, deadline, abort)) {
    case AresWait::answered:
      break;
    case AresWait::limit: {
      // The wait reports one limit for both bounds, so the earlier one names the cause, and a tie
      // counts as an abort: with the deadline at 10 s, an abort limit of 4 s gives "aborted" and
      // one of 12 s "timed out".
      const bool aborted = abort != nullptr && abort->limit() <= deadline;
      return lumo::unexpected(aborted ? lookup_error(host, "aborted", FailureKind::aborted)
                                      : lookup_error(host, "timed out", FailureKind::timed_out));
    }
    case AresWait::failed:
      return lumo::unexpected(lookup_error(host, "waiting for the resolver failed"));
  }
  if (answer.status != ARES_SUCCESS) {
    return lumo::unexpected(lookup_error(host, ares_strerror(answer.status)));
  }
  // Reached when the query succeeded but on_answer() kept no entry.
  if (answer.addresses.empty()) return lumo::unexpected(lookup_error(host, "no address"));
  // The explicit move is needed because a member of a local is not moved from implicitly; without
  // it the list would be copied.
  return std::move(answer.addresses);
}

}  // namespace lumo::net
