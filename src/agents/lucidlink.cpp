/*
 * Asks LucidLink instances over HTTP where they are mounted and whether a file is still being
 * uploaded. install_lucidlink_client places these functions in the seams of the helpers, the file
 * monitor and the file worker, so it has to run before those reach this code. A client takes part
 * in path matching only after its mount point has been obtained. The upload state has three
 * values: true while uploading, false when done, and none when unknown.
 */
#include "agents/lucidlink.h"

#include "agents/agent.h"
#include "agents/file_monitor/file_monitor.h"
#include "agents/file_worker/file_worker.h"
#include "agents/helpers.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/logging/logging.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

using nlohmann::json;

namespace {

std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// The state of one answer entry: see check_lucidlink_upload.
std::optional<bool> entry_state(const json& entry) {
  // Only "no" means a finished upload. A missing field, an empty text or false gives no value,
  // while anything else, such as "yes" or true, counts as uploading.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("remoteUpload");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  if (value.empty() || value == "false") return std::nullopt;
  return value != "no";
}

}  // namespace

LucidLinkAPI::LucidLinkAPI(const std::string& url)
    : LucidLinkClient(url), GenericAPI(with_slash(url), Options{std::vector<int>{429, 500}, 1.0}) {}

// True when at least one client gave its mount point. An instance that fails is logged and does
// not hold up the others, and it keeps any mount point it had before.
bool get_lucidlink_mountpoints(std::vector<std::shared_ptr<LucidLinkClient>>& clients) {
  bool found = false;
  for (auto& client : clients) {
    auto* api = dynamic_cast<LucidLinkAPI*>(client.get());
    if (!api) continue;
    try {
      RequestOptions options;
      options.timeout = 1;
      options.enable_logging = false;
      auto answer = api->make_request("GET", "app/status", options);
      // With exceptions switched off, unreadable JSON gives a discarded value. That is not an
      // object, so it ends as an empty mount point below.
      json body = json::parse(answer.body, nullptr, false);
      std::string mount = body.is_object() && body.contains("mountPoint") && body["mountPoint"].is_string()
                              ? body["mountPoint"].get<std::string>()
                              : std::string();
      if (mount.empty()) {
        lucidlink_log().warning("no mount point obtained from api for LucidLink instance {}", client->url());
        continue;
      }
      client->mount_point = mount;
      found = true;
    } catch (const APIException& e) {
      lucidlink_log().error("{}", e.what());
    }
  }
  return found;
}

std::optional<bool> check_lucidlink_upload(LucidLinkAPI& client, const std::string& full_path) {
  const std::string mount = client.mount_point.value_or("");
  const std::string relative = utils::get_relpath(full_path, mount);
  utils::HttpResponse answer;
  try {
    RequestOptions options;
    options.timeout = 1;
    options.params.push_back({"path", relative});
    options.acceptable_error_codes = {404};
    options.enable_logging = false;
    answer = client.make_request("GET", "api/v1/files", options);
  } catch (const APIException& e) {
    if (e.status_code.value_or(0) == 404) {
      lucidlink_log().debug("{} is not known to LucidLink", relative);
    } else {
      lucidlink_log().error("{}", e.what());
    }
    return std::nullopt;
  }
  json body = json::parse(answer.body, nullptr, false);
  if (body.is_discarded()) {
    lucidlink_log().error("unable to decode response for {}: {}", relative, answer.body.substr(0, 200));
    return std::nullopt;
  }
  // This also covers an empty array, so body[0] further down has an element to read.
  if (body.is_null() || body.empty()) {
    lucidlink_log().warning("empty response json from LucidLink for {}", relative);
    return std::nullopt;
  }
  // One entry that is still uploading decides for true. Otherwise the state stays unknown, even if
  // all agree: "no" and "yes" give true, but "no" and "no" give no value.
  if (body.is_array() && body.size() > 1) {
    lucidlink_log().warning("got multiple statuses from LucidLink, request {}, response {}", relative, body.dump());
    for (const auto& entry : body)
      if (entry_state(entry) == true) return true;
    return std::nullopt;
  }
  const json& entry = body.is_array() ? body[0] : body;
  auto state = entry_state(entry);
  if (state == true) lucidlink_log().debug("upload of {} still ongoing", relative);
  return state;
}

// Returns the first client in list order whose mount point holds the file, so with nested mount
// points the order of the list decides. Clients without a mount point are skipped, and null means
// no match.
std::shared_ptr<LucidLinkClient> match_to_lucidlink_mount_points(
    const std::string& full_file_path, const std::vector<std::shared_ptr<LucidLinkClient>>& clients) {
  if (clients.empty()) {
    lucidlink_log().warning("No LucidLink instances provided.");
    return nullptr;
  }
  for (const auto& client : clients) {
    if (!client || !client->mount_point || client->mount_point->empty()) continue;
    try {
      if (utils::inside_directory_list(full_file_path, {*client->mount_point}, true)) return client;
    } catch (const std::invalid_argument&) {
      lucidlink_log().warning("Failed to validate file location \"{}\" from LucidLink Upload API", full_file_path);
    }
  }
  return nullptr;
}

void install_lucidlink_client() {
  auto& helpers = helper_seams();
  helpers.make_lucidlink_client = [](const std::string& url) -> std::shared_ptr<LucidLinkClient> {
    return std::make_shared<LucidLinkAPI>(url);
  };
  helpers.get_lucidlink_mountpoints = [](std::vector<std::shared_ptr<LucidLinkClient>>& clients) {
    return get_lucidlink_mountpoints(clients);
  };
  file_monitor_seams().lucidlink_file_is_uploading = [](LucidLinkClient& client,
                                                       const std::string& absolute_path) -> std::optional<bool> {
    auto* api = dynamic_cast<LucidLinkAPI*>(&client);
    if (!api) return std::nullopt;
    return check_lucidlink_upload(*api, absolute_path);
  };
  file_worker_seams().lucidlink_filespaces = [](FileWorkerAgent& agent) {
    std::vector<LucidLinkFilespace> out;
    for (const auto& client : agent.lucidlink_instances) {
      auto api = std::dynamic_pointer_cast<LucidLinkAPI>(client);
      if (!api || !api->mount_point || api->mount_point->empty()) continue;
      // The shared pointer is captured by value, which keeps the client alive for as long as the
      // callback exists.
      out.push_back({*api->mount_point, [api](const std::string& path) -> std::optional<bool> {
                       auto uploading = check_lucidlink_upload(*api, path);
                       if (!uploading) return std::nullopt;
                       // The file worker's callback answers the opposite question, whether the
                       // upload is done, so the state is inverted. An unknown state was returned
                       // before this, so it is not mistaken for a finished upload.
                       return !*uploading;
                     }});
    }
    return out;
  };
}

}  // namespace tsg::agent
