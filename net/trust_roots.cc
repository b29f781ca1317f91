#include "net/trust_roots.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace lumo::net {
namespace {

// The trust roots being gathered: PEM certificate blocks, each once (a hashed directory holds
// the same certificate under its hash link, its own name and inside the bundle).
struct RootCollector {
  std::string pem;
  std::set<std::string, std::less<>> seen;
  int count = 0;

  // Takes the certificate blocks of `text`; how many were new.
  int add_text(std::string_view text) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
      const std::size_t end = text.find(kEnd, pos);
      if (end == std::string_view::npos) break;
      const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
      pos = end + kEnd.size();
      if (!seen.emplace(block).second) continue;
      pem.append(block);
      pem.push_back('\n');
      ++added;
    }
    count += added;
    return added;
  }

  // Every certificate file of a directory, hash links and bundles alike.
  int add_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::set<std::filesystem::path> files;
    int added = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;  // follows symbolic links
      auto canonical = std::filesystem::canonical(it->path(), fec);
      if (fec || !files.insert(canonical).second) continue;
      std::string text;
      if (read_pem_file(canonical.string(), &text)) added += add_text(text);
    }
    return added;
  }
};

// The operating system's stores, as the distributions lay them out. The first bundle file
// that holds certificates is used; only without one are the directories read.
constexpr const char* kSystemTrustFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+, CentOS, Fedora
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // SUSE (what the line above links to)
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine, Void, BSD-style layouts
};
constexpr const char* kSystemTrustDirectories[] = {
    "/etc/ssl/certs",               // hashed directory: Debian, Ubuntu, Alpine, SUSE
    "/etc/pki/tls/certs",           // RHEL, Fedora
    "/var/lib/ca-certificates/pem", // SUSE
};

std::string joined(const std::vector<std::string>& places) {
  std::string out;
  for (const auto& p : places) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

Failure unavailable(std::string cause) {
  return Failure{FailureKind::unavailable, std::string(kTrustStoreUnavailable), std::move(cause)};
}

}  // namespace

bool read_pem_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

TrustRootSearch TrustRootSearch::from_environment() {
  TrustRootSearch search;
  if (const char* f = env("SSL_CERT_FILE")) search.cert_file = f;
  if (const char* d = env("SSL_CERT_DIR")) search.cert_dir = d;
  return search;
}

lumo::expected<TrustRoots, Failure> find_trust_roots(const TrustRootSearch& search) {
  RootCollector roots;
  TrustRoots found;
  std::vector<std::string> searched;
  if (search.cert_file || search.cert_dir) {
    // Named by the environment: used instead of the system's store, never beside it.
    if (search.cert_file) {
      std::string text;
      if (!read_pem_file(*search.cert_file, &text)) {
        return lumo::unexpected(
            unavailable("SSL_CERT_FILE " + *search.cert_file + " could not be read"));
      }
      searched.push_back("SSL_CERT_FILE " + *search.cert_file);
      if (roots.add_text(text) > 0) found.sources.push_back(*search.cert_file);
    }
    if (search.cert_dir) {
      std::string_view list(*search.cert_dir);
      while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string dir(list.substr(0, colon));
        if (!dir.empty()) {
          searched.push_back("SSL_CERT_DIR " + dir);
          if (roots.add_directory(dir) > 0) found.sources.push_back(dir);
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    }
  } else {
    for (const char* f : kSystemTrustFiles) {
      const std::string path = search.root + f;
      searched.push_back(path);
      std::string text;
      if (read_pem_file(path, &text) && roots.add_text(text) > 0) {
        found.sources.push_back(path);
        break;
      }
    }
    if (roots.count == 0) {
      for (const char* d : kSystemTrustDirectories) {
        const std::string path = search.root + d;
        searched.push_back(path + "/");
        if (roots.add_directory(path) > 0) found.sources.push_back(path);
      }
    }
  }
  if (roots.count == 0) {
    return lumo::unexpected(unavailable("no certificates in " + joined(searched)));
  }
  found.pem = std::move(roots.pem);
  found.certificates = roots.count;
  return found;
}

lumo::expected<std::string, Failure> load_trust_roots(const TrustRootSearch& search) {
  auto found = find_trust_roots(search);
  if (!found) return lumo::unexpected(std::move(found).error());
  return std::move(found->pem);
}

lumo::expected<std::string, Failure> load_trust_roots() {
  return load_trust_roots(TrustRootSearch::from_environment());
}

}  // namespace lumo::net
