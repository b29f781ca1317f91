// The C library's name lookups, answered through c-ares, for the static executables only.
//
// glibc's getaddrinfo, gethostbyname and getservby* consult nsswitch.conf and load the NSS
// modules it names with dlopen. In a static executable those modules must come from the very
// glibc the executable was linked with: on any other host (Alpine has no glibc at all) the
// lookup fails or loads a foreign library into the process. The static link binds every
// reference to those functions to the __wrap_ versions here (cmake/static.cmake: --wrap), so no
// lookup in the shipped executables ever reaches NSS:
//
//   - numeric addresses and absent hosts are answered on the spot, as glibc does (the plugin's
//     listening address "127.0.0.1:0" takes this road, through gRPC's blocking lookup);
//   - host names go to c-ares, which reads /etc/hosts and /etc/resolv.conf itself, the same
//     resolver gRPC's channels use;
//   - service names are refused: they would need the services database, and every caller here
//     passes a numeric port.
//
// gethostbyname keeps its place only for OpenSSL's BIO_gethostbyname, which the plugin never
// calls; it answers numeric addresses and refuses names.
#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/ares_wait.h"

namespace {

// One result node and its socket address in one allocation, so freeaddrinfo frees one block.
struct Node {
  addrinfo info;
  sockaddr_storage address;
};

addrinfo* make_node(int family, const void* address, std::uint16_t port, const addrinfo& hints) {
  auto* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (n == nullptr) return nullptr;
  n->info.ai_family = family;
  n->info.ai_socktype = hints.ai_socktype;
  n->info.ai_protocol = hints.ai_protocol;
  n->info.ai_addr = reinterpret_cast<sockaddr*>(&n->address);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&n->address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address, sizeof(sin->sin_addr));
    n->info.ai_addrlen = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&n->address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address, sizeof(sin6->sin6_addr));
    n->info.ai_addrlen = sizeof(sockaddr_in6);
  }
  return &n->info;
}

void free_nodes(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);  // the Node begins with its addrinfo
    list = next;
  }
}

bool wants(const addrinfo& hints, int family) {
  return hints.ai_family == AF_UNSPEC || hints.ai_family == family;
}

// A decimal port, or nothing for a service name.
bool parse_port(const char* service, std::uint16_t* port) {
  *port = 0;
  if (service == nullptr) return true;
  if (*service == '\0') return false;
  unsigned long value = 0;
  for (const char* p = service; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

struct Appender {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  bool out_of_memory = false;
  void add(addrinfo* node) {
    if (node == nullptr) {
      out_of_memory = true;
      return;
    }
    *tail = node;
    tail = &node->ai_next;
  }
};

struct AresAnswer {
  bool done = false;
  int status = ARES_ENOTFOUND;
  ares_addrinfo* result = nullptr;
};

void on_ares_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<AresAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  answer->result = result;
}

int ares_status_to_eai(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return EAI_AGAIN;
    default:
      return EAI_FAIL;
  }
}

// Resolves one host name with c-ares on a channel of its own, waiting for the answer; c-ares
// bounds the wait by the timeouts and attempts of resolv.conf.
int resolve_name(const char* name, std::uint16_t port, const addrinfo& hints, Appender* out) {
  static std::once_flag once;
  static int init_status = ARES_SUCCESS;
  std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return EAI_FAIL;

  ares_channel channel = nullptr;
  if (ares_init(&channel) != ARES_SUCCESS) return EAI_FAIL;
  ares_addrinfo_hints ask{};
  ask.ai_family = hints.ai_family;
  ask.ai_socktype = hints.ai_socktype;
  ask.ai_protocol = hints.ai_protocol;
  AresAnswer answer;
  ares_getaddrinfo(channel, name, nullptr, &ask, on_ares_answer, &answer);
  // c-ares bounds the wait (its time-outs and tries); a failed poll ends it early.
  lumo::net::wait_for_answer(channel, answer.done, lumo::net::kNoDeadline, nullptr);
  ares_destroy(channel);  // calls back with ARES_EDESTRUCTION if the loop gave up
  if (answer.status != ARES_SUCCESS) {
    if (answer.result != nullptr) ares_freeaddrinfo(answer.result);
    return ares_status_to_eai(answer.status);
  }
  for (ares_addrinfo_node* n = answer.result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET && wants(hints, AF_INET)) {
      out->add(make_node(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, port, hints));
    } else if (n->ai_family == AF_INET6 && wants(hints, AF_INET6)) {
      out->add(make_node(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, port, hints));
    }
  }
  if (out->head != nullptr && (hints.ai_flags & AI_CANONNAME) != 0) {
    out->head->ai_canonname = strdup(answer.result->name != nullptr ? answer.result->name : name);
  }
  ares_freeaddrinfo(answer.result);
  return out->head == nullptr ? EAI_NONAME : 0;
}

}  // namespace

extern "C" {

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints_in,
                       addrinfo** res) {
  *res = nullptr;
  addrinfo hints{};
  if (hints_in != nullptr) hints = *hints_in;
  if (hints.ai_family != AF_UNSPEC && hints.ai_family != AF_INET && hints.ai_family != AF_INET6) {
    return EAI_FAMILY;
  }
  if (node == nullptr && service == nullptr) return EAI_NONAME;
  std::uint16_t port = 0;
  if (!parse_port(service, &port)) return EAI_SERVICE;

  Appender out;
  in6_addr v6{};
  in_addr v4{};
  if (node == nullptr) {
    // No host: the wildcard address to bind, or loopback to connect to.
    const bool passive = (hints.ai_flags & AI_PASSIVE) != 0;
    if (wants(hints, AF_INET6)) out.add(make_node(AF_INET6, passive ? &in6addr_any : &in6addr_loopback, port, hints));
    const in_addr any{htonl(passive ? INADDR_ANY : INADDR_LOOPBACK)};
    if (wants(hints, AF_INET)) out.add(make_node(AF_INET, &any, port, hints));
  } else if (inet_pton(AF_INET, node, &v4) == 1) {
    if (hints.ai_family == AF_INET6) return EAI_ADDRFAMILY;
    out.add(make_node(AF_INET, &v4, port, hints));
  } else if (inet_pton(AF_INET6, node, &v6) == 1) {
    if (hints.ai_family == AF_INET) return EAI_ADDRFAMILY;
    out.add(make_node(AF_INET6, &v6, port, hints));
  } else if ((hints.ai_flags & AI_NUMERICHOST) != 0) {
    return EAI_NONAME;
  } else {
    const int status = resolve_name(node, port, hints, &out);
    if (status != 0) {
      free_nodes(out.head);
      return status;
    }
  }
  if (out.out_of_memory) {
    free_nodes(out.head);
    return EAI_MEMORY;
  }
  if (out.head != nullptr && (hints.ai_flags & AI_CANONNAME) != 0 && out.head->ai_canonname == nullptr &&
      node != nullptr) {
    out.head->ai_canonname = strdup(node);
  }
  *res = out.head;
  return 0;
}

void __wrap_freeaddrinfo(addrinfo* list) { free_nodes(list); }

// Numeric addresses only, in the static storage the interface prescribes.
hostent* __wrap_gethostbyname(const char* name) {
  static thread_local in_addr address;
  static thread_local char* addresses[2];
  static thread_local char* aliases[1];
  static thread_local hostent entry;
  if (name == nullptr || inet_pton(AF_INET, name, &address) != 1) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  addresses[0] = reinterpret_cast<char*>(&address);
  addresses[1] = nullptr;
  aliases[0] = nullptr;
  entry = hostent{const_cast<char*>(name), aliases, AF_INET, sizeof(in_addr), addresses};
  return &entry;
}

// Numeric forms only, as with NI_NUMERICHOST | NI_NUMERICSERV: a reverse lookup would need NSS.
// OpenSSL's BIO_ADDR_hostname_string is the one caller, and the plugin does not use it.
int __wrap_getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_size,
                       char* service, socklen_t service_size, int flags) {
  if ((flags & NI_NAMEREQD) != 0) return EAI_NONAME;
  const void* ip = nullptr;
  std::uint16_t port = 0;
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    ip = &sin->sin_addr;
    port = ntohs(sin->sin_port);
  } else if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip = &sin6->sin6_addr;
    port = ntohs(sin6->sin6_port);
  } else {
    return EAI_FAMILY;
  }
  if (host != nullptr && host_size > 0 && inet_ntop(address->sa_family, ip, host, host_size) == nullptr) {
    return EAI_OVERFLOW;
  }
  if (service != nullptr && service_size > 0) {
    const int n = std::snprintf(service, service_size, "%u", static_cast<unsigned>(port));
    if (n < 0 || static_cast<socklen_t>(n) >= service_size) return EAI_OVERFLOW;
  }
  return 0;
}

// No services database: every caller in the executables passes numeric ports.
servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}

}  // extern "C"
