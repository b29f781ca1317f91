// Trust roots on every distribution's layout: each case builds a small tree under a temporary
// root (bundles, symbolic links as the distributions ship them, hashed directories) and finds
// the roots in it, never touching the real /etc.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/trust_roots.h"

namespace lumo::net {
namespace {

namespace fs = std::filesystem;

// A PEM block the search recognises; the body only tells certificates apart.
std::string cert(const std::string& id) {
  // Equal ids give identical blocks and different ids different ones, which is what the duplicate
  // case of the hashed directory relies on.
  return "-----BEGIN CERTIFICATE-----\nTUlJQ" + id + "\n-----END CERTIFICATE-----\n";
}

// A temporary directory that stands in for the file system root and is deleted with the object.
// Paths are given as absolute ones, with a leading slash. Pass it by reference, since the
// destructor of a copy would delete the same directory.
class Tree {
 public:
  Tree() {
    // mkdtemp writes the generated name over the six X characters, so the template must be a
    // writable array, not a string literal.
    char tmpl[] = "/tmp/lumo-trust-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~Tree() {
    // The overload with an error code reports a failed cleanup without throwing, as an exception
    // leaving a destructor would end the program. Symbolic links are removed without following
    // them.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }
  // The strings are joined as text on purpose: the path operator `/` drops its left side when the
  // right one is absolute, so "/etc/x" would lead out of the tree.
  std::string path(const std::string& p) const { return root_.string() + p; }
  void write(const std::string& p, const std::string& text) const {
    fs::create_directories(fs::path(path(p)).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read at once.
    std::ofstream(path(p)) << text;
  }
  // A symbolic link at `p` to `target` (relative targets stay inside the tree).
  void link(const std::string& p, const std::string& target) const {
    // The target is stored as given and need not exist yet. A relative one is resolved from the
    // link's own directory: "../../../usr" in /etc/ssl/certs climbs three levels to the tree's
    // root.
    fs::create_directories(fs::path(path(p)).parent_path());
    fs::create_symlink(target, path(p));
  }

 private:
  fs::path root_;
};

// One row of the table: `build` fills a fresh tree, then the search must report this number of
// certificates and these sources in this order.
struct Layout {
  const char* name;
  std::function<void(const Tree&)> build;
  std::function<TrustRootSearch(const Tree&)> search;  // null: the tree as the system
  int certificates;                                    // 0: nothing found
  std::vector<std::string> sources;                    // relative to the tree
};

// Sets the root alone and leaves both overrides at their defaults, so the system's usual places
// are looked up below the tree.
TrustRootSearch system_at(const Tree& t) {
  TrustRootSearch s;
  s.root = t.root();
  return s;
}

TEST(TrustRoots, EveryLayout) {
  const Layout layouts[] = {
      {"Debian and Ubuntu",
       [](const Tree& t) {
         // The count of 2 comes from the bundle (A and B). The single file, its link and the
         // hashed name all lead to A again and add neither a certificate nor a source.
         t.write("/usr/share/ca-certificates/mozilla/A.crt", cert("A"));
         t.write("/etc/ssl/certs/ca-certificates.crt", cert("A") + cert("B"));
         t.link("/etc/ssl/certs/A.pem", "../../../usr/share/ca-certificates/mozilla/A.crt");
         t.link("/etc/ssl/certs/3513523f.0", "A.pem");
       },
       nullptr, 2, {"/etc/ssl/certs/ca-certificates.crt"}},
      {"RHEL, Fedora and Amazon Linux",
       [](const Tree& t) {
         t.write("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", cert("A") + cert("B") + cert("C"));
         // The expected source is the link's path, not the file it points to. The neighbouring
         // file with a TRUSTED block does not change the count of 3.
         t.link("/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem");
         t.write("/etc/pki/tls/certs/ca-bundle.trust.crt", "-----BEGIN TRUSTED CERTIFICATE-----\nx\n");
       },
       nullptr, 3, {"/etc/pki/tls/certs/ca-bundle.crt"}},
      {"RHEL without the compatibility link",
       [](const Tree& t) { t.write("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", cert("A")); },
       nullptr, 1, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}},
      {"openSUSE and SLES",
       [](const Tree& t) {
         t.write("/var/lib/ca-certificates/ca-bundle.pem", cert("A") + cert("B"));
         t.link("/etc/ssl/ca-bundle.pem", "../../var/lib/ca-certificates/ca-bundle.pem");
         // The directory is there as well, but the bundle is the one source expected.
         t.write("/var/lib/ca-certificates/pem/A.pem", cert("A"));
       },
       nullptr, 2, {"/etc/ssl/ca-bundle.pem"}},
      {"SUSE with only its pem directory",
       [](const Tree& t) {
         t.write("/var/lib/ca-certificates/pem/A.pem", cert("A"));
         t.write("/var/lib/ca-certificates/pem/B.pem", cert("B"));
       },
       nullptr, 2, {"/var/lib/ca-certificates/pem"}},
      {"Alpine with only the bundle package",
       [](const Tree& t) { t.write("/etc/ssl/cert.pem", cert("A") + cert("B")); },
       nullptr, 2, {"/etc/ssl/cert.pem"}},
      {"only a hashed directory",
       [](const Tree& t) {
         // Four names here lead to a certificate, A.pem, B.pem, the copy and the hashed link, but
         // they hold just two different ones. The directory is reported once as the source, not
         // each file.
         t.write("/etc/ssl/certs/A.pem", cert("A"));
         t.write("/etc/ssl/certs/B.pem", cert("B"));
         t.write("/etc/ssl/certs/copy-of-B.pem", cert("B"));  // the same certificate counts once
         t.link("/etc/ssl/certs/a1b2c3d4.0", "A.pem");
         t.write("/etc/ssl/certs/README", "not a certificate");
         t.write("/etc/ssl/certs/ca-certificates.crt", "");  // an empty bundle is passed over
       },
       nullptr, 2, {"/etc/ssl/certs"}},
      {"SSL_CERT_FILE instead of the system store",
       [](const Tree& t) {
         // The system bundle is present and holds two certificates, so a count of 1 shows that the
         // override replaces it instead of adding to it.
         t.write("/etc/ssl/certs/ca-certificates.crt", cert("A") + cert("B"));
         t.write("/elsewhere/only.pem", cert("Z"));
       },
       [](const Tree& t) {
         TrustRootSearch s = system_at(t);
         s.cert_file = t.path("/elsewhere/only.pem");
         return s;
       },
       1, {"/elsewhere/only.pem"}},
      {"SSL_CERT_DIR with two directories",
       [](const Tree& t) {
         t.write("/etc/ssl/certs/ca-certificates.crt", cert("A"));
         t.write("/one/X.pem", cert("X"));
         t.write("/two/Y.pem", cert("Y"));
       },
       [](const Tree& t) {
         TrustRootSearch s = system_at(t);
         // The list has four entries: a directory, a missing one, an empty one and another
         // directory. The two in the middle are skipped without an error, and the sources keep the
         // order of the list.
         s.cert_dir = t.path("/one") + ":" + t.path("/missing") + "::" + t.path("/two");
         return s;
       },
       2, {"/one", "/two"}},
      {"nothing anywhere", [](const Tree&) {}, nullptr, 0, {}},
  };
  for (const auto& layout : layouts) {
    // Each layout gets its own tree, so files of one case cannot be found by the next.
    Tree tree;
    layout.build(tree);
    const TrustRootSearch search = layout.search ? layout.search(tree) : system_at(tree);
    auto found = find_trust_roots(search);
    if (layout.certificates == 0) {
      ASSERT_FALSE(found.has_value()) << layout.name;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << layout.name << ": " << found.error().cause;
    EXPECT_EQ(found->certificates, layout.certificates) << layout.name;
    std::vector<std::string> sources;
    // Found paths start with the temporary root; cutting off its length turns
    // "<root>/etc/ssl/cert.pem" into "/etc/ssl/cert.pem", as the table writes it.
    for (const auto& s : found->sources) sources.push_back(s.substr(tree.root().size()));
    EXPECT_EQ(sources, layout.sources) << layout.name;
    // Loading with the same search must give exactly the text that finding it reported.
    EXPECT_EQ(*load_trust_roots(search), found->pem) << layout.name;
  }
}

// None found: the documented message, and a cause that says everywhere it looked.
TEST(TrustRoots, NoneFoundSaysWhereItLooked) {
  Tree tree;
  auto none = find_trust_roots(system_at(tree));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kTrustStoreUnavailable);
  EXPECT_EQ(none.error().kind, FailureKind::unavailable);
  for (const char* place : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                            "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem", "/etc/ssl/certs/",
                            "/var/lib/ca-certificates/pem/"}) {
    // Places are looked for one by one inside the cause, so its wording and their order are left
    // open here. The full path is expected, with the tree's root in front.
    EXPECT_NE(none.error().cause.find(tree.path(place)), std::string::npos) << place << " in " << none.error().cause;
  }

  tree.write("/empty.pem", "no certificates here");
  // With both overrides given, the exact text names these two places and no system path. The file
  // can be read but holds no certificate, and the missing directory is listed the same way.
  TrustRootSearch env;
  env.cert_file = tree.path("/empty.pem");
  env.cert_dir = tree.path("/nowhere");
  auto empty = find_trust_roots(env);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().cause, "no certificates in SSL_CERT_FILE " + tree.path("/empty.pem") +
                                     ", SSL_CERT_DIR " + tree.path("/nowhere"));

  // A file that cannot be opened gets a cause of its own, apart from one that was read and held
  // nothing, while the message for the user stays the same.
  TrustRootSearch unreadable;
  unreadable.cert_file = tree.path("/missing.pem");
  auto missing = find_trust_roots(unreadable);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, kTrustStoreUnavailable);
  EXPECT_EQ(missing.error().cause, "SSL_CERT_FILE " + tree.path("/missing.pem") + " could not be read");
}

TEST(TrustRoots, EnvironmentNamesTheOverride) {
  const char* file = getenv("SSL_CERT_FILE");
  const char* dir = getenv("SSL_CERT_DIR");
  // The values are copied before setenv, which may invalidate the pointers that getenv returned.
  const std::string saved_file = file ? file : "", saved_dir = dir ? dir : "";
  setenv("SSL_CERT_FILE", "/x/file.pem", 1);
  setenv("SSL_CERT_DIR", "", 1);  // empty counts as unset
  const TrustRootSearch s = TrustRootSearch::from_environment();
  EXPECT_EQ(s.root, "");
  EXPECT_EQ(s.cert_file, std::optional<std::string>("/x/file.pem"));
  EXPECT_FALSE(s.cert_dir.has_value());
  // The pointer decides, not the saved text, so a variable that was set to "" is not confused with
  // one that was unset. The checks above are EXPECTs, so a failed one still reaches this restore.
  file ? setenv("SSL_CERT_FILE", saved_file.c_str(), 1) : unsetenv("SSL_CERT_FILE");
  dir ? setenv("SSL_CERT_DIR", saved_dir.c_str(), 1) : unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace lumo::net
