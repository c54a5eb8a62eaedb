// An https endpoint whose certificate the system trust store does not vouch
// for is refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "test_server.h"
#include "zelvo/client.h"
#include "zelvo/room_response.h"

namespace zelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// A temporary directory with a fresh self-signed certificate for 127.0.0.1.
class SelfSigned {
 public:
  SelfSigned() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-tls-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    certFile = (dir_ / "cert.pem").string();
    keyFile = (dir_ / "key.pem").string();

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert) throw std::runtime_error("openssl: cannot make a key or certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::unique_ptr<X509_EXTENSION, X509ExtFree> san(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
      throw std::runtime_error("openssl: cannot sign the certificate");

    std::unique_ptr<FILE, FileClose> kf(std::fopen(keyFile.c_str(), "w"));
    std::unique_ptr<FILE, FileClose> cf(std::fopen(certFile.c_str(), "w"));
    if (!kf || !cf || PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_X509(cf.get(), cert.get()) != 1)
      throw std::runtime_error("openssl: cannot write the PEM files");
  }
  ~SelfSigned() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string certFile, keyFile;

 private:
  std::filesystem::path dir_;
};

TEST(Tls, SelfSignedCertificateIsRefusedByDefault) {
  SelfSigned tls;
  testutil::TestServer server(tls.certFile, tls.keyFile, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ready": true})", "application/json");
  });
  auto client = newClient("key-Secret-1234");
  client->baseURL = base::Url::parse(server.url()).value();
  auto req = client->newRequest("GET", "/rooms/ak-1", {});
  ASSERT_TRUE(req);
  RoomResponse target;
  auto res = client->doRequest(*req, &target);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("Get \"" + server.url() + "/rooms/ak-1\": "));
  EXPECT_THAT(res.error().message(), HasSubstr("certificate"));
  EXPECT_THAT(res.error().message(), ::testing::Not(HasSubstr("key-Secret-1234")));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(target.ready);
}

}  // namespace
}  // namespace zelvo
