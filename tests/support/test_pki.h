// Throw-away certificates for TLS tests, made with the openssl command at test time: CAs,
// server certificates issued to chosen names, and client certificates for mutual TLS. Nothing
// outlives the test's temporary folder.
//
//   TestPki pki;                                       // a temporary folder
//   ASSERT_TRUE(pki.ca("ca"));                         // ca.pem, ca.key
//   ASSERT_TRUE(pki.issue("ca", "server", "DNS:localhost,IP:127.0.0.1", "serverAuth"));
//   std::string pem = pki.read("server.pem");          // server.pem, server.key
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumo::testing {

class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/lumo-test-pki-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir_ = made ? made : "";
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  /// \brief <name>.pem and <name>.key: a self-signed CA.
  bool ca(const std::string& name) {
    return run("openssl req -x509 " + kKey + " -keyout " + path(name + ".key") + " -out " +
               path(name + ".pem") + " -days 2 -subj '/CN=Lumo test CA " + name +
               "' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  /// \brief <name>.pem and <name>.key, signed by CA `ca`, for `san` ("DNS:a,IP:b") and the
  /// extended key usage `usage` (serverAuth or clientAuth).
  bool issue(const std::string& ca, const std::string& name, const std::string& san,
             const std::string& usage) {
    if (!run("openssl req " + kKey + " -keyout " + path(name + ".key") + " -out " +
             path(name + ".csr") + " -subj /CN=" + name)) {
      return false;
    }
    std::ofstream(path(name + ".cnf")) << "subjectAltName=" << san
                                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage="
                                       << usage << "\n";
    return run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") +
               " -CAkey " + path(ca + ".key") + " -CAcreateserial -out " + path(name + ".pem") +
               " -days 2 -extfile " + path(name + ".cnf"));
  }

  /// \brief <name>.pem and <name>.key, signed by CA `ca` for `san`, valid for one day in
  /// 2020 only: an expired server certificate (openssl x509 cannot date one in the past).
  bool issue_expired(const std::string& ca, const std::string& name, const std::string& san) {
    if (!run("openssl req " + kKey + " -keyout " + path(name + ".key") + " -out " +
             path(name + ".csr") + " -subj /CN=" + name)) {
      return false;
    }
    const std::string db = path(name + "-ca");
    std::filesystem::create_directories(db);
    std::ofstream(db + "/index.txt");
    std::ofstream(db + "/serial") << "01\n";
    std::ofstream(db + "/ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << db
                                  << "/index.txt\nnew_certs_dir = " << db << "\nserial = " << db
                                  << "/serial\ndefault_md = sha256\npolicy = p\n"
                                     "x509_extensions = e\n[p]\ncommonName = supplied\n"
                                     "[e]\nsubjectAltName = "
                                  << san
                                  << "\nbasicConstraints = CA:FALSE\nextendedKeyUsage = "
                                     "serverAuth\n";
    return run("openssl ca -batch -notext -config " + db + "/ca.cnf -cert " + path(ca + ".pem") +
               " -keyfile " + path(ca + ".key") + " -in " + path(name + ".csr") + " -out " +
               path(name + ".pem") + " -startdate 20200101000000Z -enddate 20200102000000Z");
  }

  std::string path(const std::string& file) const { return dir_ + "/" + file; }

  std::string read(const std::string& file) const {
    std::ifstream in(path(file));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write(const std::string& file, const std::string& text) const {
    std::ofstream(path(file)) << text;
  }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  inline static const std::string kKey =
      "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string dir_;
};

}  // namespace lumo::testing
