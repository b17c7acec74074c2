// Local HTTP probes of the configuration: the LucidLink instances and the file
// cache proxy of the edge transcoder. Requests go through platform/http.
#include "core/config/config.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/config/config_internal.h"
#include "platform/http.h"
#include "core/json_fields.h"

namespace tsg {

namespace config_detail {

// Whatever its status, an HTTP answer comes back as a value, so callers check the status
// themselves. An HttpError becomes nullopt, with its text in `error` unless that pointer is null.
std::optional<HttpAnswer> http_get(const std::string& url, long timeout_seconds, std::string* error) {
  utils::HttpRequest request;
  request.url = url;
  request.timeout_seconds = timeout_seconds;
  request.no_proxy = true;
  // A redirect is returned with its own 3xx status, so the health check cannot take another page's
  // 200 for the proxy's.
  request.follow_redirects = false;
  try {
    utils::HttpResponse response = utils::perform(request);
    return HttpAnswer{response.status, std::move(response.body)};
  } catch (const utils::HttpError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string host_for_url(const std::string& host) {
  // Brackets keep the colons of an IPv6 literal apart from the port: "::1" becomes "[::1]",
  // "localhost" stays. The host must come without a port.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace config_detail

using namespace config_detail;

namespace {

constexpr int LUCIDLINK_PORTS_SERVICE_PORT = 7776;

// "scheme://host[:port]" of a URL (its path, query and fragment dropped).
std::string url_origin(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  std::string origin = url.substr(0, host_end);
  if (scheme_end == std::string::npos) origin = "http://" + origin;
  return origin;
}

}  // namespace

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------
std::vector<std::string> Config::get_lucidlink_instances() {
  std::vector<std::string> urls;
  std::string host = host_for_url(lucidlink_host);
  std::string error;
  auto answer = http_get(fmt::format("http://{}:{}/v1", host, LUCIDLINK_PORTS_SERVICE_PORT), 1, &error);
  if (!answer) {
    config_log().warning("failed to get lucidlink instances: {}", error);
    return urls;
  }
  try {
    auto body = utils::parse_outside_json(answer->body);
    const auto& ports = body.at("ports");
    for (const auto& port : ports) {
      // Accepts a port written as "8280" or as 8280; dump() would leave quotes around the string
      // form.
      std::string p = port.is_string() ? port.get<std::string>() : port.dump();
      urls.push_back(fmt::format("http://{}:{}", host, p));
    }
  } catch (const std::exception& e) {
    config_log().warning("failed to get lucidlink instances: {}", e.what());
    // Drops URLs gathered before the failure, so the caller gets the whole list or an empty one.
    urls.clear();
  }
  return urls;
}

bool Config::test_file_cache_proxy(int max_retries, double sleep_time) {
  std::string url = url_origin(file_cache_url) + "/health/";
  // The first try is not a retry: max_retries 2 allows three requests with two sleeps between
  // them. A negative value sends none and returns false.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    if (attempt > 0 && sleep_time > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(sleep_time));
    std::string error;
    auto answer = http_get(url, 10, &error);
    if (answer && answer->status == 200) return true;
    if (answer)
      config_log().debug("file cache proxy health check answered {}", answer->status);
    else
      config_log().debug("file cache proxy health check failed: {}", error);
  }
  return false;
}

void Config::clear_file_cache() {
  std::string error;
  auto answer = http_get(url_origin(file_cache_url) + "/cleanup/all/", 10, &error);
  if (!answer || answer->status < 200 || answer->status >= 300) config_log().error("failed to clean file cache");
}

}  // namespace tsg
