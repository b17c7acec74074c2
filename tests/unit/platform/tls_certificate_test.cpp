// The file server's self-signed certificate: what it holds, how its files
// are written, and the checks of a pair found on disk.
#include "platform/tls_certificate.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tsg::testing::tls_certificate {
namespace {

// Exercises the certificate helpers on real files in a scratch directory, and a UUID check on
// plain strings. The fixture gives each certificate test its own empty directory, where pairs are
// written by create_self_signed_cert and then read back, matched or checked. Alternative names and
// the full subject are decoded with OpenSSL directly, so those expectations do not rest on the
// helpers' own reader. Ageing is simulated by passing a later time to check_certificate.
class TlsCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests within one process
    // apart.
    dir = fs::temp_directory_path() / ("tsg_cert_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run skips TearDown, so leftovers under a reused process id are cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

std::string alt_names(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string out;
  // The result is a separate allocation that needs its own free. It is null when the extension is
  // absent, which the loop condition covers.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))) + ";";
    if (n->type == GEN_IPADD) out += "IP;";
  }
  GENERAL_NAMES_free(names);
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
  out += subject;
  X509_free(cert);
  return out;
}

TEST_F(TlsCertificateTest, ANewPairNamesItsHostAndLastsAYear) {
  // An IP host is listed both as an address and as a DNS name. The second round reuses the same
  // paths, so it also writes over an existing pair.
  for (const auto& [host, names] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "IP;DNS:127.0.0.1;"}, {"gateway.example", "DNS:gateway.example;"}}) {
    SCOPED_TRACE(host);
    const std::string pem = utils::create_self_signed_cert(host, at("s.crt"), at("s.key"));
    auto facts = utils::read_certificate(at("s.crt"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pem, pem);
    EXPECT_EQ(facts->common_name, host);
    // The bounds leave 0.1 day, or 2.4 hours, either side of 365 days.
    const double days = std::difftime(facts->not_after, std::time(nullptr)) / 86400.0;
    EXPECT_GT(days, 364.9);
    EXPECT_LT(days, 365.1);
    const std::string text = alt_names(pem);
    // Searching backwards from position 0 can only match at the start, making this a prefix test;
    // the subject follows the names.
    EXPECT_EQ(text.rfind(names, 0), 0u) << text;
    EXPECT_NE(text.find("/O=Tarnel/OU=Tarnel Storage Gateway/CN=" + host), std::string::npos) << text;
    EXPECT_TRUE(utils::key_matches_certificate(at("s.crt"), at("s.key")));
    struct stat st {};
    ASSERT_EQ(::stat(at("s.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(at(".s.key.partial")));
    EXPECT_FALSE(fs::exists(at(".s.crt.partial")));
  }
}

TEST_F(TlsCertificateTest, PairsThatDoNotBelongTogetherOrCannotBeReadCountAsNone) {
  // Both pairs share a host, so only the keys can tell them apart.
  utils::create_self_signed_cert("127.0.0.1", at("a.crt"), at("a.key"));
  utils::create_self_signed_cert("127.0.0.1", at("b.crt"), at("b.key"));
  EXPECT_FALSE(utils::key_matches_certificate(at("a.crt"), at("b.key")));
  EXPECT_FALSE(utils::key_matches_certificate(at("a.crt"), at("missing.key")));
  // The PEM markers are well formed, so the rejection has to come from the body.
  std::ofstream(at("junk.crt")) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(utils::read_certificate(at("junk.crt")));
  EXPECT_FALSE(utils::read_certificate(at("missing.crt")));
  EXPECT_FALSE(utils::key_matches_certificate(at("junk.crt"), at("a.key")));
  // A stale hidden file of an interrupted write does not stop the next one.
  std::ofstream(at(".a.key.partial")) << "half";
  utils::create_self_signed_cert("127.0.0.1", at("a.crt"), at("a.key"));
  EXPECT_TRUE(utils::key_matches_certificate(at("a.crt"), at("a.key")));
}

TEST_F(TlsCertificateTest, APairIsRenewedWhenItNoLongerServesItsHost) {
  using S = utils::CertificateState;
  utils::create_self_signed_cert("127.0.0.1", at("s.crt"), at("s.key"));
  utils::create_self_signed_cert("127.0.0.1", at("o.crt"), at("o.key"));
  // Taken just after the pairs are made, so expiry is about now + 365 days and now + 355 days
  // leaves 10.
  const std::time_t now = std::time(nullptr);
  const std::time_t day = 86400;
  struct Case {
    const char* name;
    std::string cert, key, host;
    std::time_t at;
    S state;
  };
  // A missing certificate is MISSING even with a key present, while a missing key counts as
  // KEY_MISMATCH. The two dated rows place the default renewal limit between 10 and 16 days.
  const std::vector<Case> cases = {
      {"sound", at("s.crt"), at("s.key"), "127.0.0.1", now, S::VALID},
      {"a key without its certificate", at("none.crt"), at("s.key"), "127.0.0.1", now, S::MISSING},
      {"another pair's key", at("s.crt"), at("o.key"), "127.0.0.1", now, S::KEY_MISMATCH},
      {"no key", at("s.crt"), at("none.key"), "127.0.0.1", now, S::KEY_MISMATCH},
      {"10 days left", at("s.crt"), at("s.key"), "127.0.0.1", now + 355 * day, S::EXPIRING},
      {"16 days left", at("s.crt"), at("s.key"), "127.0.0.1", now + 349 * day, S::VALID},
      {"a changed host", at("s.crt"), at("s.key"), "gateway.example", now, S::HOST_CHANGED},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::check_certificate(c.cert, c.key, c.host, c.at), c.state) << c.name;
  // The loop's own, shorter limit: 5 days left renews, 10 do not.
  EXPECT_EQ(utils::check_certificate(at("s.crt"), at("s.key"), "127.0.0.1", now + 360 * day, 7), S::EXPIRING);
  // The same moment is EXPIRING under the default limit above, so the last argument alone changes
  // the answer.
  EXPECT_EQ(utils::check_certificate(at("s.crt"), at("s.key"), "127.0.0.1", now + 355 * day, 7), S::VALID);
}

// The version is the first digit of the third group: 11d1 passes, 433b does not. The variant shows
// in the first digit of the fourth: 80b4 passes, 00b4 does not. One character too few or too many
// also fails.
TEST(IsValidUuid1, OnlyVersionOneUuidsPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"16fd2706-8baf-433b-82eb-8c7fada847da", false},  // version 4
      {"6ba7b810-9dad-11d1-00b4-00c04fd430c8", false},  // not the RFC 4122 variant
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8x", false},
      {"../../etc/passwd", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(utils::is_valid_uuid1(text), valid) << text;
}

}  // namespace
}  // namespace tsg::testing::tls_certificate
