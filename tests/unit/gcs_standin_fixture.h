// The Google Cloud Storage bucket stand-in (tests/fakes/gcs/server.py) for
// C++ tests: started on a free loopback port over a folder of the test's own,
// stopped (SIGTERM, then SIGKILL) and reaped with its object.
//
//   tsg::testing::GcsStandIn gcs(dir / "gcs");   // LISTENING line read
//   gcs.peer_row()                               // the cloud fake's gcs_peers row
//   gcs.objects()                                // [{"key","size","md5","crc32c","generation"}]
//   gcs.object_bytes("files/F1"), gcs.object_md5_hex("files/F1")
//   gcs.add_fault({{"method", "PUT"}, {"key", "part-2"}, {"status", 503}});
//
// Bucket requests are signed as the stand-in checks them: the hex
// HMAC-SHA256 of "<METHOD>:<key>" under the signing key. Set
// TSG_FAKE_STDERR=1 to see its request log.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"
#include "platform/http.h"

namespace tsg::testing {

inline std::filesystem::path gcs_standin_script() {
  // Next to the cloud fake in the checkout.
  return cloud_fake_script().parent_path().parent_path() / "gcs" / "server.py";
}

class GcsStandIn : public FakeProcess {
 public:
  explicit GcsStandIn(const std::filesystem::path& directory, std::string bucket = "tsg",
                      std::string signing_key = "tsg-conformance-key")
      : directory(directory), bucket(std::move(bucket)), signing_key(std::move(signing_key)) {
    std::filesystem::create_directories(directory);
    url = start({"/usr/bin/python3", gcs_standin_script().string(), directory.string(), "--host", "127.0.0.1",
                 "--port", "0", "--exit-with-parent", "--bucket", this->bucket, "--signing-key", this->signing_key},
                "GCS bucket stand-in", /*quiet_stderr=*/true);
  }
  ~GcsStandIn() { stop(); }

  const std::filesystem::path directory;
  const std::string bucket;
  const std::string signing_key;
  std::string url;  // http://127.0.0.1:<port>

  // The cloud fake's seed row that makes it sign URLs for this bucket, at
  // `address` when given (a test points it at a closed port for a bucket
  // that is down).
  nlohmann::json peer_row(const std::optional<std::string>& address = std::nullopt) const {
    return {{"id", "default"}, {"url", address.value_or(url)}, {"bucket", bucket}, {"signing_key", signing_key}};
  }

  // `<url>/<bucket>/<key, every reserved character encoded>?signature=<hex>`.
  std::string signed_url(const std::string& method, const std::string& key) const {
    const std::string text = method + ":" + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), signing_key.data(), static_cast<int>(signing_key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string signature;
    for (unsigned int i = 0; i < length; ++i) {
      signature += hex[digest[i] >> 4];
      signature += hex[digest[i] & 15];
    }
    std::string encoded;
    for (unsigned char c : key) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        encoded += static_cast<char>(c);
      } else {
        encoded += '%';
        encoded += hex[c >> 4];
        encoded += hex[c & 15];
      }
    }
    return url + "/" + bucket + "/" + encoded + "?signature=" + signature;
  }

  // ---- control routes ----
  nlohmann::json objects() { return control("GET", "/_fake/objects"); }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& o : objects()) out.push_back(o.at("key").get<std::string>());
    return out;
  }
  nlohmann::json requests() { return control("GET", "/_fake/requests"); }
  void add_fault(const nlohmann::json& fault) { control("POST", "/_fake/faults", fault); }
  void reset() { control("POST", "/_fake/reset"); }
  // Requests held by a `hold` fault right now; release() lets them all go on.
  nlohmann::json held() { return control("GET", "/_fake/held"); }
  void release() { control("POST", "/_fake/release"); }

  // The listed object of `key`, or null.
  nlohmann::json object(const std::string& key) {
    for (const auto& o : objects())
      if (o.at("key") == key) return o;
    return nullptr;
  }
  // The stored bytes of `key` through a signed GET (throws when it is absent).
  std::string object_bytes(const std::string& key) {
    utils::HttpRequest request;
    request.url = signed_url("GET", key);
    request.timeout_seconds = 30;
    utils::HttpResponse response = utils::perform(request);
    if (response.status != 200) throw std::runtime_error("no object " + key + ": " + response.body);
    return response.body;
  }
  // The MD5 (hex) the stand-in keeps for `key`, "" when it is absent.
  std::string object_md5_hex(const std::string& key) {
    const nlohmann::json o = object(key);
    if (o.is_null()) return "";
    const std::string b64 = o.at("md5").get<std::string>();
    unsigned char raw[64];
    const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n && i < 16; ++i) {  // the decoded block carries the padding's zero bytes too
      out += hex[raw[i] >> 4];
      out += hex[raw[i] & 15];
    }
    return out;
  }

 private:
  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "GCS stand-in " + method + " " + target + " failed: ");
  }
};

}  // namespace tsg::testing
