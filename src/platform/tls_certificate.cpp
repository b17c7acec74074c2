/*
 * Creates a self-signed certificate with its private key and judges the pair found on disk.
 * Creation builds both in memory through OpenSSL and encodes them as PEM before it touches a file,
 * so a failure up to there leaves the old pair in place. Checking reads the files afresh and keeps
 * nothing between calls. Keys, certificates and BIOs sit in owning pointers, so an exception
 * releases them. A separate check tests text for a version 1 UUID.
 */
#include "platform/tls_certificate.h"

#include "core/fd_io.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tsg::utils {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("certificate: " + what); }

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Writes `text` whole to `path`: a hidden file beside it (created with
// `mode`), synced, then renamed over it.
void write_whole(const std::string& path, const std::string& text, mode_t mode) {
  const fs::path target(path);
  // The same folder keeps both names on one file system, which rename needs: "/a/cert.pem" is
  // written as "/a/.cert.pem.partial".
  const std::string hidden = (target.parent_path() / ("." + target.filename().string() + ".partial")).string();
  ::unlink(hidden.c_str());
  // The mode counts only for a file that open creates; O_EXCL with the unlink above rules out
  // reusing a leftover with wider permissions.
  int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create " + hidden + ": " + std::strerror(errno));
  if (const int err = utils::write_all(fd, text)) {
    ::close(fd);
    ::unlink(hidden.c_str());
    fail("cannot write " + hidden + ": " + std::strerror(err));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(hidden.c_str());
    fail("cannot sync " + hidden);
  }
  if (::rename(hidden.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(hidden.c_str());
    fail("cannot rename " + hidden + ": " + std::strerror(err));
  }
}

bool add_name(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

// The certificate is both issuer and subject in the context, as it signs itself. X509_add_ext
// stores a copy, so the extension is freed here either way.
bool add_alt_names(X509* cert, const std::string& text) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, text.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr load_certificate(const std::string& cert_file) {
  BioPtr bio(BIO_new_file(cert_file.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::string create_self_signed_cert(const std::string& host, const std::string& cert_file,
                                    const std::string& key_file) {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) fail("key generation failed");
  X509Ptr cert(X509_new());
  if (!cert) fail("no memory");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions such
  // as subjectAltName.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Seconds from now: 365 * 86400 = 31536000.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 31536000L);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!add_name(name, "C", "US") || !add_name(name, "ST", "California") || !add_name(name, "L", "San Francisco") ||
      !add_name(name, "O", "Tarnel") || !add_name(name, "OU", "Tarnel Storage Gateway") || !add_name(name, "CN", host))
    fail("subject refused");
  // The issuer is a copy of the subject, so this must follow the last add_name.
  X509_set_issuer_name(cert.get(), name);
  // An address gets both forms; a host name is refused as "IP:" and gets DNS only.
  if (!add_alt_names(cert.get(), "IP:" + host + ", DNS:" + host) && !add_alt_names(cert.get(), "DNS:" + host))
    fail("subjectAltName refused for " + host);
  // Signing comes last because the signature covers the fields and extensions set above. Success
  // returns the signature's size, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing failed");

  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    fail("PEM encoding failed");
  const std::string cert_pem = bio_text(cert_bio.get());
  // The key first: a certificate without its key is never left behind alone.
  write_whole(key_file, bio_text(key_bio.get()), 0600);
  // If this write fails, the new key stays beside the old certificate, and check_certificate then
  // reports KEY_MISMATCH.
  write_whole(cert_file, cert_pem, 0644);
  return cert_pem;
}

std::optional<CertificateFacts> read_certificate(const std::string& cert_file) {
  X509Ptr cert = load_certificate(cert_file);
  if (!cert) return std::nullopt;
  CertificateFacts facts;
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  facts.pem = bio_text(bio.get());
  // Zero-filled and copied only on success, so a subject without a CN leaves common_name empty.
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn)) > 0)
    facts.common_name = cn;
  struct tm tm {};
  // timegm reads the fields as UTC, whatever the local time zone. A date that cannot be converted
  // leaves not_after at 0, which check_certificate sees as long expired.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1) facts.not_after = timegm(&tm);
  return facts;
}

bool key_matches_certificate(const std::string& cert_file, const std::string& key_file) {
  X509Ptr cert = load_certificate(cert_file);
  if (!cert) return false;
  BioPtr bio(BIO_new_file(key_file.c_str(), "r"));
  if (!bio) return false;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  return X509_check_private_key(cert.get(), key.get()) == 1;
}

// The first failing check decides, so an expiring certificate with a foreign key is KEY_MISMATCH.
// With the default of 15 days the limit is 1296000 seconds; exactly that much left still passes.
CertificateState check_certificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& host, std::time_t now, double min_days_left) {
  auto facts = read_certificate(cert_file);
  if (!facts) return CertificateState::MISSING;
  if (!key_matches_certificate(cert_file, key_file)) return CertificateState::KEY_MISMATCH;
  if (std::difftime(facts->not_after, now) < min_days_left * 86400.0) return CertificateState::EXPIRING;
  if (facts->common_name != host) return CertificateState::HOST_CHANGED;
  return CertificateState::VALID;
}

bool is_valid_uuid1(const std::string& value) {
  // The forms a UUID parser takes: with or without dashes, braces or "urn:uuid:".
  std::string hex = value;
  if (hex.rfind("urn:uuid:", 0) == 0) hex.erase(0, 9);
  if (hex.size() >= 2 && hex.front() == '{' && hex.back() == '}') hex = hex.substr(1, hex.size() - 2);
  std::string digits;
  for (char c : hex) {
    // Dashes are dropped wherever they stand; only the count of hex digits is checked afterwards.
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Also guards the indexing below. In the 8-4-4-4-12 layout digit 12 opens the third group and
  // digit 16 the fourth.
  if (digits.size() != 32) return false;
  // Version 1 of the RFC 4122 variant (10xx in the clock-sequence byte).
  return digits[12] == '1' && std::strchr("89ab", digits[16]) != nullptr;
}

}  // namespace tsg::utils
