// A real azurite blob service with the container "tsg", started on a free
// loopback port in a test's own folder and killed with its object. Requests
// of the test itself are signed as account SAS with azurite's development
// account. Its log goes to /dev/null unless TSG_FAKE_STDERR is set.
#pragma once

#include "platform/http.h"
#include "s3rver_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <cstring>
#include <optional>

namespace tsg::testing {

inline constexpr const char* AZURITE_PROGRAM = "/usr/bin/azurite-blob";
inline constexpr const char* AZURITE_ACCOUNT = "devstoreaccount1";
inline constexpr const char* AZURITE_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzuriteProcess {
 public:
  explicit AzuriteProcess(const std::filesystem::path& directory, std::string container = "tsg")
      : directory(directory), container(std::move(container)) {
    std::filesystem::create_directories(directory);
    port = s3rver_free_port();
    std::vector<std::string> args = {AZURITE_PROGRAM, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port),
                                     "--location", directory.string(), "--silent", "--disableTelemetry"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("TSG_FAKE_STDERR")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start azurite");
    endpoint = "http://127.0.0.1:" + std::to_string(port) + "/" + AZURITE_ACCOUNT;
    for (int i = 0; i < 300; ++i) {  // up to 30 s for node to start
      utils::HttpRequest r;
      r.method = "PUT";
      r.url = account_url(this->container, "restype=container");
      r.body = "";
      r.timeout_seconds = 2;
      try {
        const int status = utils::perform(r).status;
        if (status == 201 || status == 409) return;
      } catch (const utils::HttpError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    throw std::runtime_error("azurite did not start");
  }
  AzuriteProcess(const AzuriteProcess&) = delete;
  AzuriteProcess& operator=(const AzuriteProcess&) = delete;
  ~AzuriteProcess() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // `endpoint`/`path`?`query`&<account SAS for the blob service>.
  std::string account_url(const std::string& path, const std::string& query = "") const {
    const std::time_t later = std::time(nullptr) + 3600;
    char expiry[32];
    std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&later));
    const std::string version = "2019-12-12", permissions = "rwdlac";
    // account, sp, ss, srt, st, se, sip, spr, sv
    const std::string to_sign =
        std::string(AZURITE_ACCOUNT) + "\n" + permissions + "\nb\nsco\n\n" + expiry + "\n\n\n" + version + "\n";
    std::string key(64, '\0');
    const int key_len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(AZURITE_KEY),
                                        static_cast<int>(std::strlen(AZURITE_KEY)));
    key.resize(static_cast<size_t>(key_len - 2));  // the key's Base64 ends in "=="
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
         to_sign.size(), mac, &mac_len);
    std::string sig(4 * ((mac_len + 2) / 3) + 1, '\0');
    sig.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sig.data()), mac,
                                                   static_cast<int>(mac_len))));
    const std::string sas = "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + utils::url_encode(expiry) +
                            "&sig=" + utils::url_encode(sig);
    return endpoint + "/" + path + "?" + (query.empty() ? "" : query + "&") + sas;
  }

  // The bytes of a committed blob of the container, absent when there is none.
  std::optional<std::string> blob(const std::string& name) const {
    utils::HttpRequest r;
    r.url = account_url(container + "/" + name);
    const utils::HttpResponse out = utils::perform(r);
    if (out.status == 404) return std::nullopt;
    if (out.status != 200) throw std::runtime_error("azurite GET answered " + std::to_string(out.status));
    return out.body;
  }

  // The cloud fake's `azure_peers` seed row for the container.
  nlohmann::json peer_row() const {
    return {{"id", "default"}, {"endpoint", endpoint}, {"container", container}, {"account", AZURITE_ACCOUNT},
            {"key", AZURITE_KEY}};
  }

  std::filesystem::path directory;
  std::string container;
  int port = 0;
  pid_t pid = -1;
  std::string endpoint;  // http://127.0.0.1:<port>/devstoreaccount1
};

}  // namespace tsg::testing
