// The self-signed TLS certificate with which the file server identifies
// itself to other gateways, and the checks it runs on the pair it finds.
//
// Files: the certificate and the private key in PEM form. The key file is
// created owner-only (0600) before a byte of it is written, and both reach
// their names whole (written under a hidden name beside them, synced, then
// renamed). Errors throw std::runtime_error. Any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tsg::utils {

struct CertificateFacts {
  std::string pem;          // the certificate as PEM text
  std::string common_name;  // the subject's CN
  std::time_t not_after = 0;  // expiry, seconds since the epoch (UTC)
};

// A new RSA 2048 key and a certificate for `host`: subject O "Tarnel",
// OU "Tarnel Storage Gateway", CN `host` (C, ST and L fixed); issuer =
// subject; serial 1000; valid from now for 365 days; subjectAltName
// "IP:<host>, DNS:<host>" for an address, "DNS:<host>" for a name; SHA-256.
// Writes both files and returns the certificate's PEM text.
std::string create_self_signed_cert(const std::string& host, const std::string& cert_file,
                                    const std::string& key_file);

// The certificate of `cert_file`; absent when the file is missing or not a
// PEM certificate.
std::optional<CertificateFacts> read_certificate(const std::string& cert_file);

// Whether the private key of `key_file` belongs to the certificate of
// `cert_file` (false when either cannot be read).
bool key_matches_certificate(const std::string& cert_file, const std::string& key_file);

// Whether the pair on disk serves `host` at `now`, and why not: a new pair is
// due when there is no readable certificate, when the key does not belong to
// it (a key alone, or a mismatched pair), when it expires less than
// `min_days_left` days after `now`, or when its CN is not `host`.
enum class CertificateState { VALID, MISSING, KEY_MISMATCH, EXPIRING, HOST_CHANGED };
CertificateState check_certificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& host, std::time_t now, double min_days_left = 15);

// True only for text that parses as a UUID (dashes, braces and "urn:uuid:"
// optional) of version 1 and the RFC 4122 variant.
bool is_valid_uuid1(const std::string& value);

}  // namespace tsg::utils
