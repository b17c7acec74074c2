// Core of the cloud client: sessions, retries, call logging, the checks.
#include "cloud/tarnel_api.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/config/config.h"
#include "core/constants.h"
#include "core/json_fields.h"
#include "core/numbers.h"
#include "core/profiler.h"
#include "core/text.h"

namespace tsg {

namespace {


using utils::upper;
using utils::lower;

// Time of day in seconds, the default clock for the age of a session.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
// Used for measuring durations, because it does not jump when the system time is changed.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
// Default sleeper; zero or a negative number returns at once.
void api_real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool contains(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Text form of one query value: booleans become True or False, strings lose their JSON quotes, and
// the rest is dumped, so 5 gives 5.
std::string query_value(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// ---- query ----

std::string encode_query(const QueryParams& params) {
  // Parameters keep their order and an array repeats its key: ids ["a","b"], page null, all true
  // gives ids=a&ids=b&all=True.
  std::string out;
  auto add = [&](const std::string& key, const nlohmann::json& value) {
    // Null leaves the key out altogether, also for a null inside an array.
    if (value.is_null()) return;
    if (!out.empty()) out += "&";
    out += utils::url_encode(key) + "=" + utils::url_encode(query_value(value));
  };
  for (const auto& [key, value] : params) {
    if (value.is_array()) {
      for (const auto& item : value) add(key, item);
    } else {
      add(key, value);
    }
  }
  return out;
}

// Adds to the end without looking for equal names, so a key already in `params` is sent twice.
// Anything but an object adds nothing.
void append_query(QueryParams& params, const nlohmann::json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) params.emplace_back(it.key(), it.value());
}

// ---- status retries ----

utils::HttpResponse retry_on_server_error(const std::function<utils::HttpResponse()>& request_call, int retry_num,
                                          double retry_wait_seconds, const std::vector<int>& error_codes,
                                          const std::function<void(double)>& sleeper) {
  // Counts the answers that were retried. With retry_num 2 the retries happen at 0, 1 and 2, so
  // the request runs at most four times with three waits.
  int failures = 0;
  for (;;) {
    utils::HttpResponse response = request_call();
    if (contains(error_codes, response.status) && failures <= retry_num) {
      api_log().info("Retrying {} due to status code {}", utils::strip_url_query(response.url), response.status);
      ++failures;
      if (sleeper) sleeper(retry_wait_seconds);
      continue;
    }
    // When the retries run out, the last failing answer is returned, not thrown; judging the
    // status is left to the caller.
    return response;
  }
}

// ---- log helpers ----

std::string urlunsplit_colored(const utils::UrlParts& c, std::optional<bool> use_colors) {
  // The argument overrides the configured setting; log_api_call passes false for text that goes
  // into exceptions.
  bool on = use_colors.value_or(Config::USE_COLORS);
  auto cy = [&](const std::string& s) { return color_string(s, {colors::CYAN}, on); };
  // An address that could not be split is shown through its path field alone.
  if (!c.valid) return cy(c.path);
  std::string out = cy(c.scheme) + cy(":") + cy("//") + cy(c.netloc());
  if (!c.path.empty()) out += cy(c.path);
  return out;
}

std::string pretty_print_json(const nlohmann::json& value) {
  std::string compact = value.dump();
  // Up to 150 bytes the value stays on one line; anything longer is dumped again with an indent of
  // one space.
  if (compact.size() <= 150) return compact;
  return value.dump(1);
}

std::string prettify_xml(const std::string& text) {
  // NONET keeps the parser from fetching anything over the network. NOBLANKS drops whitespace-only
  // nodes, without which the formatted dump would not indent again.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "response.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
  // Text that is not well-formed XML comes back unchanged.
  if (!doc) return text;
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &out, &size, 1);
  // The buffer belongs to libxml, so it is copied before xmlFree and xmlFreeDoc release it and the
  // document.
  std::string result = out ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(size)) : text;
  if (out) xmlFree(out);
  xmlFreeDoc(doc);
  return result;
}

// Tries JSON first, then XML when the first visible character is '<', then plain text. Each of the
// three ways passes through a masking function, which a new branch must do too, as the result goes
// to the log.
std::string get_logging_message(const utils::HttpResponse& response) {
  if (response.body.empty()) return "<Empty response>";
  auto parsed = utils::parse_outside_json(response.body, false);
  if (!parsed.is_discarded()) return pretty_print_json(utils::mask_secrets(parsed));
  auto first = response.body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && response.body[first] == '<') {
    std::string xml = prettify_xml(response.body);
    return utils::mask_secrets_text(xml);
  }
  return utils::mask_secrets_text(response.body);
}

std::vector<std::string> add_dots_to_error_strings(const nlohmann::json& errors) {
  std::vector<std::string> out;
  auto text_of = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  auto dotted = [&](const nlohmann::json& v) {
    std::string s = text_of(v);
    // The empty test comes first because back() on an empty string is undefined. "Bad id" becomes
    // "Bad id.", "Why?" stays as it is, and an empty string becomes ".".
    if (s.empty() || std::string_view("!,.;?").find(s.back()) == std::string_view::npos) s += ".";
    return s;
  };
  if (errors.is_array()) {
    for (const auto& item : errors) out.push_back(dotted(item));
  } else {
    out.push_back(dotted(errors));
  }
  return out;
}

// Returns nothing when the body has no usable "errors" field. The result may also be an empty
// string, for example for an empty array, so callers must test for both.
std::optional<std::string> get_response_errors_message(const utils::HttpResponse& response) {
  if (response.body.empty()) return std::nullopt;
  auto body = utils::parse_outside_json(response.body, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("errors")) return std::nullopt;
  const auto& errors = body["errors"];
  auto join = [](const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, " ")); };
  // Only the values are used, not the field names. {"name":["Required","Too long"],"size":"Bad"}
  // gives "Required. Too long. Bad".
  if (errors.is_object()) {
    std::string out;
    for (auto it = errors.begin(); it != errors.end(); ++it) {
      if (it.value().is_array())
        out += join(add_dots_to_error_strings(it.value()));
      else
        out += " " + (it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    return out;
  }
  if (errors.is_array()) return join(add_dots_to_error_strings(errors));
  if (errors.is_null()) return std::nullopt;
  return errors.is_string() ? errors.get<std::string>() : errors.dump();
}

// Adds the file name when the context has one; any other key in the context is ignored here.
std::string apply_logging_context(const std::string& message, const nlohmann::json& log_context) {
  if (log_context.is_object() && log_context.contains("file_name")) {
    const auto& name = log_context["file_name"];
    return message + " for file: " + (name.is_string() ? name.get<std::string>() : name.dump());
  }
  return message;
}

nlohmann::json deserialize_response(const utils::HttpResponse& response) { return response.json(); }

// Writes the log lines for an answer and decides whether it is an error: a returned text means
// failure, nullopt means success. It never throws for a status itself; make_request turns the text
// into an APIException. Switching logging off silences the log lines but leaves the returned text
// the same.
std::optional<std::string> log_api_call(std::string_view function_string, const utils::HttpResponse& response,
                                        const std::vector<int>& acceptable_error_codes, logging::Level log_lvl,
                                        const nlohmann::json& log_context, bool enable_logging,
                                        std::optional<double> request_time) {
  const std::string method = upper(function_string);
  const std::string plain_url = utils::strip_url_query(response.url);
  // Requests built by build_request do not follow redirects, so one arrives here as an answer and
  // is reported as an error, whatever the acceptable codes say.
  if (response.is_redirect()) {
    return fmt::format("Redirect caught from {} to {}. Confirm that tarnel-url has correct schema.", plain_url,
                       utils::strip_url_query(*response.header("Location")));
  }
  const utils::UrlParts parts = utils::split_url(plain_url);
  const std::string status_text = fmt::format("{} {}", response.status, utils::reason_phrase(response.status));
  std::string prefix = fmt::format("{} call to {}", method, urlunsplit_colored(parts));

  if (response.status < 400) {
    // Only the success line is shortened; a failure keeps its full address.
    if (prefix.size() > 200) prefix = prefix.substr(0, 200) + "...";
    if (!enable_logging) return std::nullopt;
    // The caller's measured time, which includes retries, is preferred over the time stored in the
    // last answer.
    double secs = request_time.value_or(response.elapsed);
    std::string line = fmt::format("{} succeeded, {}, {}", prefix, color_string(status_text, {colors::GREEN}), secs);
    app_log().log(log_lvl, apply_logging_context(line, log_context));
    // The body is parsed and formatted only in debug mode, which spares that work on ordinary
    // calls.
    if (Config::DEBUG) app_log().debug("{}", get_logging_message(response));
    return std::nullopt;
  }

  // An acceptable code only lowers the log level and leaves the body out of the log. The error
  // text is still returned, so the caller still gets an exception to handle.
  const bool acceptable = contains(acceptable_error_codes, response.status);
  const logging::Level level = acceptable ? logging::Level::DEBUG : logging::Level::ERROR;
  if (enable_logging) {
    std::string coloured =
        fmt::format("{} failed, {}", prefix, color_string(status_text, {acceptable ? colors::BRIGHT_BLUE : colors::RED}));
    app_log().log(level, apply_logging_context(coloured, log_context));
    if (!acceptable) app_log().error("{}", color_string(get_logging_message(response), {colors::RED}));
  }
  // The error text travels into exceptions and from there into cloud job
  // records: it is built without colour codes.
  std::string error_text =
      fmt::format("{} failed, {}", fmt::format("{} call to {}", method, urlunsplit_colored(parts, false)), status_text);
  auto errors = get_response_errors_message(response);
  // The service's own words replace the status text: errors ["Not found"] on a GET gives "Not
  // found." followed by the method and the address in parentheses.
  if (errors && !errors->empty()) error_text = fmt::format("{} ({} {})", *errors, method, plain_url);
  return error_text;
}

// ---- GenericAPI ----

GenericAPI::GenericAPI(std::string prefix, const Options& options)
    : url_prefix(std::move(prefix)),
      ingest_profiler(utils::AppProfiler::get()),
      clock(wall_seconds),
      sleeper(api_real_sleep),
      transport(utils::perform) {
  // Runs after the initialiser list, so start_session already finds a clock. A derived class that
  // needs more headers starts another session, as TarnelAPI does.
  start_session({{"User-Agent", utils::user_agent(Config::IS_EDGE_TRANSCODER)}});
  // Options that were not given leave the members at their class defaults.
  if (options.retry_error_codes) retry_error_codes = *options.retry_error_codes;
  if (options.retry_wait_seconds) retry_wait_seconds = *options.retry_wait_seconds;
}

GenericAPI::~GenericAPI() = default;

// Hands out a shared snapshot under the lock. A thread holding it keeps a complete session even if
// another thread replaces the current one meanwhile.
std::shared_ptr<const GenericAPI::Session> GenericAPI::session() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_;
}

double GenericAPI::session_start_time() const { return session()->start_time; }

// Returns a copy, so editing it does not touch the running session; pass the edited set to
// start_session to make it count.
utils::HttpHeaders GenericAPI::session_headers() const { return session()->headers; }

void GenericAPI::start_session(const utils::HttpHeaders& headers) {
  api_log().debug("Starting new session");
  // The new session is filled before the lock is taken, so other threads see either the old one or
  // the finished new one, and the mutex is held just for the pointer swap.
  auto fresh = std::make_shared<Session>();
  fresh->start_time = clock ? clock() : wall_seconds();
  for (const auto& [k, v] : headers) utils::set_header(fresh->headers, k, v);
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_ = std::move(fresh);
}

// Renews the start time and keeps the headers, credentials included.
void GenericAPI::restart_session() {
  // The old snapshot lives on in requests still using it.
  start_session(session()->headers);
}

// The base class restricts no header; TarnelAPI overrides this for its credentials.
bool GenericAPI::prefix_only_header(std::string_view name) const { return false; }

// The query, body, extra headers, files and time-out of `options`, on a request
// whose method and base headers are already set. Extra headers win.
static void fill_request(utils::HttpRequest& request, const std::string& url, long timeout, const RequestOptions& options) {
  std::string query = encode_query(options.params);
  // Joins with "&" when the address already has a query: files/?a=1 with page=2 becomes
  // files/?a=1&page=2.
  if (!query.empty()) request.url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  // JSON takes precedence: `data` is ignored when both are set.
  if (options.json) {
    request.body = options.json->dump();
    utils::set_header(request.headers, "Content-Type", "application/json");
  } else if (options.data) {
    request.body = *options.data;
    if (!options.content_type.empty()) utils::set_header(request.headers, "Content-Type", options.content_type);
  }
  for (const auto& [k, v] : options.headers) utils::set_header(request.headers, k, v);
  request.multipart = options.files;
  request.upload_file_path = options.upload_file_path;
  request.download_file_path = options.download_file_path;
  request.headers_only = options.headers_only;
  request.ca_file = options.ca_file;
  request.timeout_seconds = timeout;
}

utils::HttpRequest GenericAPI::build_request(std::string_view method, const std::string& url, long timeout,
                                             const RequestOptions& options) const {
  utils::HttpRequest request;
  request.method = upper(method);
  request.url = url;
  // Headers named by prefix_only_header are added only for addresses under the service's prefix,
  // so a call to an absolute address elsewhere goes out without them.
  const bool under_prefix = utils::url_has_prefix(url, url_prefix);
  for (const auto& [k, v] : session()->headers)
    if (under_prefix || !prefix_only_header(k)) request.headers.emplace_back(k, v);
  fill_request(request, url, timeout, options);
  // The service's credentials never follow a redirect to another host.
  request.follow_redirects = false;
  // A POST that breaks while waiting for its answer is not repeated below, so it does not take the
  // risk of a kept-alive connection the server has already closed.
  request.fresh_connection = request.method == "POST";
  return request;
}

// Sends the request and repeats it at once, without a pause, after transport failures. HTTP error
// statuses are ordinary answers here; retry_on_server_error deals with them.
utils::HttpResponse GenericAPI::perform_with_transport_retries(const utils::HttpRequest& request, bool under_prefix) {
  const std::string& m = request.method;
  // POST and PATCH are left out: after a lost answer the server may already have applied them, and
  // a repeat could apply them twice.
  const bool read_retry = m == "GET" || m == "PUT" || m == "DELETE" || m == "HEAD" || m == "OPTIONS";
  // Addresses outside the service's prefix get a single attempt.
  const int attempts = under_prefix ? 3 : 1;
  for (int attempt = 1;; ++attempt) {
    try {
      return transport(request);
    } catch (const utils::HttpConnectionError& e) {
      // If the connection was never made, the request did not reach the server, so any method may
      // be repeated. Attempts 1 and 2 continue, and the third throws.
      if (attempt < attempts && (e.connect_failed || read_retry)) continue;
      throw;
    } catch (const utils::HttpTimeoutError& e) {
      if (under_prefix && read_retry) {
        if (attempt < attempts) continue;
        // Changing the type lets request_call handle a lasting time-out like a lost connection,
        // including its one later repeat.
        throw utils::HttpConnectionError(e.what(), false);
      }
      // Time-outs of POST and PATCH, and of calls outside the prefix, keep their own type and pass
      // through request_call unchanged.
      throw;
    }
  }
}

// A success answer of the service whose body should be JSON and is not (cut
// off, another server's page, nested too deeply) is the service's fault, not
// the caller's: it becomes a 502 answer, retried and raised like one.
static void take_unreadable_answer_as_server_error(utils::HttpResponse& response, const std::string& method) {
  if (response.status < 200 || response.status >= 300 || response.body.empty()) return;
  const std::string type = lower(response.header("Content-Type").value_or(""));
  const auto first = response.body.find_first_not_of(" \t\r\n");
  // JSON is expected if the content type says so or the body starts with '{' or '['. Other
  // content, such as plain text, is left alone.
  const bool json_expected = type.find("json") != std::string::npos ||
                             (first != std::string::npos && (response.body[first] == '{' || response.body[first] == '['));
  if (!json_expected) return;
  std::string reason;
  if (utils::outside_json_readable(response.body, &reason)) return;
  api_log().error("{} call to {} answered {} with a body that is not readable JSON ({}), taken as 502",
                  method, utils::strip_url_query(response.url), response.status, reason);
  response.status = 502;
  // Uses the "errors" shape that get_response_errors_message reads, so this sentence ends up in
  // the exception text.
  response.body = nlohmann::json{{"errors", {"The answer was not readable JSON."}}}.dump();
}

// Sends one call through all retry layers: transport attempts innermost, then status retries, then
// one repeat after a lost connection. `codes` replaces the client's own retry codes when given; an
// empty list turns status retries off.
utils::HttpResponse GenericAPI::request_call(std::string_view function_string, const std::string& api_url,
                                             long timeout, const RequestOptions& options,
                                             const std::vector<int>* codes) {
  const long session_timeout = Config::SESSION_TIMEOUT;
  // Must be the same clock that start_session uses, otherwise the age below means nothing.
  const double now = clock ? clock() : wall_seconds();
  // Zero switches renewal off. With a limit of 60, a session started at 100 is still used at 160
  // and replaced at 161.
  if (session_timeout != 0 && now - session_start_time() > static_cast<double>(session_timeout)) restart_session();

  const std::string url = utils::resolve_url(url_prefix, api_url);
  const utils::HttpRequest request = build_request(function_string, url, timeout, options);
  const bool under_prefix = utils::url_has_prefix(url, url_prefix);
  const std::vector<int>& error_codes = codes ? *codes : retry_error_codes;
  // The body check belongs inside the repeated step: an unreadable answer has to be a 502 before
  // retry_on_server_error looks at the status.
  auto once = [&] {
    utils::HttpResponse response = perform_with_transport_retries(request, under_prefix);
    if (under_prefix) take_unreadable_answer_as_server_error(response, request.method);
    return response;
  };
  try {
    // The 2 allows up to four answers, and each of them may take up to three transport attempts.
    if (!error_codes.empty()) return retry_on_server_error(once, 2, retry_wait_seconds, error_codes, sleeper);
    return once();
  } catch (const utils::HttpConnectionError& e) {
    // Built from the first failure; if the repeat fails as well, this first message is still the
    // one raised.
    const std::string text = fmt::format("Connection error: {}", e.what());
    const std::string& m = request.method;
    // POST is absent for the reason given at the transport retries. PATCH does get this one
    // repeat, although there it is repeated only when connecting failed.
    if (m == "PUT" || m == "PATCH" || m == "GET" || m == "DELETE") {
      root_log().warning("{} call to {} failed ({}), retry in 1 second.", m, utils::strip_url_query(url), e.what());
      if (sleeper) sleeper(1);
      try {
        // This repeat does no status retries, so a 503 received here is returned as it is.
        return once();
      } catch (const utils::HttpConnectionError&) {
        throw APIConnectionError(text);
      }
    }
    throw APIConnectionError(text);
  }
}

void GenericAPI::check_rate_limit_remaining(const utils::HttpHeaders& response_headers,
                                            const std::function<void(double)>& sleeper) {
  auto value = utils::find_header(response_headers, "RateLimit-Remaining");
  // An answer without the header causes no wait.
  if (!value) return;
  const std::optional<long long> parsed = utils::parse_integer(*value);
  if (!parsed) {
    api_log().error("Failed to read RateLimit-Remaining\nnot an integer: {}", *value);
    return;
  }
  const long long remaining = *parsed;
  // The comparison is strict: a value equal to the minimum does not wait. The pause is one second,
  // however low the number is.
  if (remaining < Config::RATE_LIMIT_REMAINING_MINIMUM) {
    api_log().info("RateLimit-Remaining:{}:waiting", remaining);
    if (sleeper) sleeper(1);
  }
}

// The entry point for service calls: sends, measures, slows down near the rate limit, logs, and
// raises APIException for a redirect or a status of 400 and above. A returned response is
// therefore a success.
utils::HttpResponse GenericAPI::make_request(std::string_view function_string, std::string api_url,
                                             const RequestOptions& options) {
  // Zero means no time-out was chosen for this call, and the configured one applies.
  const long timeout = options.timeout != 0 ? options.timeout : static_cast<long>(Config::TIMEOUT);
  // A leading slash would resolve against the host's root and lose the prefix path, so "/files/"
  // is turned into "files/".
  if (!api_url.empty() && api_url.front() == '/') api_url.erase(0, 1);

  const double started = steady_seconds();
  utils::HttpResponse response = request_call(function_string, api_url, timeout, options);
  // Covers all retries and their waits, but not the rate limit pause, which comes later.
  const double elapsed = steady_seconds() - started;

  if (ingest_profiler && !ingest_profiler->disabled())
    ingest_profiler->log_time(elapsed, "default", fmt::format("{}:{}", function_string, api_url), "api");

  // Stands before the error check, so failed answers slow the client down too.
  check_rate_limit_remaining(response.headers, sleeper);

  const std::string method = upper(function_string);
  // Without an explicit level, a GET that took less than a second is logged as DEBUG and
  // everything else as INFO. Failures ignore this level.
  logging::Level level = options.request_log_level.value_or(
      method == "GET" && elapsed < 1.0 ? logging::Level::DEBUG : logging::Level::INFO);
  auto error = log_api_call(method, response, options.acceptable_error_codes, level, options.log_context,
                            options.enable_logging, elapsed);
  if (error) throw APIException(*error, response.status);
  return response;
}

// ---- TarnelAPI ----

namespace {
// The trailing slash matters: relative paths resolve below /API/ and would replace its last part
// without it.
std::string api_base(const std::string& tarnel_url) { return utils::resolve_url(tarnel_url, "/API/"); }
}  // namespace

// The base is initialised first, so api_base reads the address parameter before it is moved into
// the member.
TarnelAPI::TarnelAPI(std::string app_id_, std::string tarnel_url_, std::string auth_token)
    : GenericAPI(api_base(tarnel_url_)),
      app_id(std::move(app_id_)),
      tarnel_url(std::move(tarnel_url_)),
      auth_token_(std::move(auth_token)) {
  // Starts from the base session's headers to keep the User-Agent, then opens a second session
  // that also carries the credentials.
  auto headers = session_headers();
  utils::set_header(headers, "App-ID", app_id);
  utils::set_header(headers, "Auth-Token", auth_token_);
  start_session(headers);
  retry_error_codes = constants::RETRY_ERROR_CODES_DEFAULTS;
}

TarnelAPI::~TarnelAPI() = default;

bool TarnelAPI::prefix_only_header(std::string_view name) const {
  // Header names are case-insensitive, so the comparison is made in lower case.
  std::string n = lower(name);
  return n == "app-id" || n == "auth-token";
}

// Gives a second client with the same identity and other retry codes, built on first use and owned
// by the slot. The lock keeps two threads from building it twice. The clock, sleeper, transport,
// profiler and wait time are copied at that moment; later changes to this client do not reach an
// existing twin.
TarnelAPI& TarnelAPI::twin(std::unique_ptr<TarnelAPI>& slot, const std::vector<int>& codes) {
  std::lock_guard<std::mutex> lock(twin_mutex_);
  if (!slot) {
    auto fresh = std::make_unique<TarnelAPI>(app_id, tarnel_url, auth_token_);
    fresh->retry_wait_seconds = retry_wait_seconds;
    fresh->clock = clock;
    fresh->sleeper = sleeper;
    fresh->transport = transport;
    fresh->ingest_profiler = ingest_profiler;
    fresh->retry_error_codes = codes;
    slot = std::move(fresh);
  }
  return *slot;
}

TarnelAPI& TarnelAPI::retry_500() { return twin(twin_500_, constants::RETRY_500_ERROR_CODES); }

TarnelAPI& TarnelAPI::retry_errors() {
  // Includes 404, so a "not found" answer is also repeated before it is raised.
  static const std::vector<int> codes = {404, 500, 429, 502, 503, 504};
  return twin(twin_errors_, codes);
}

bool TarnelAPI::tarnel_connectable() {
  try {
    RequestOptions options;
    options.allow_redirects = false;
    // The first path that fails ends the loop, and the remaining ones are not tried.
    for (const char* path : {"files/", "assets/", "jobs/"}) make_request("GET", path, options);
    return true;
  } catch (const APIException& e) {
    api_log().error("{}", e.what());
    return false;
  }
}

bool TarnelAPI::user_has_enough_roles(const nlohmann::json& user) {
  // An administrator passes without a request for the roles.
  if (utils::bool_field(user, "is_admin")) return true;
  nlohmann::json roles;
  try {
    roles = map_of(make_request("GET", "users/v1/users/current/roles/"));
  } catch (const APIException& e) {
    // Roles that cannot be fetched count as not enough.
    return false;
  }
  std::vector<std::string> held;
  // An answer of another shape leaves `held` empty, so every required role is then reported as
  // missing.
  if (roles.is_object() && roles.contains("objects") && roles["objects"].is_array()) {
    for (const auto& role : roles["objects"]) {
      // A role may be a plain string or an object with a string "name"; other entries are skipped.
      if (role.is_string())
        held.push_back(role.get<std::string>());
      else if (role.is_object() && role.contains("name") && role["name"].is_string())
        held.push_back(role["name"].get<std::string>());
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : constants::MINIMUM_ROLES_REQUIRED)
    if (std::find(held.begin(), held.end(), name) == held.end()) missing.push_back(name);
  if (missing.empty()) return true;
  // Sorting makes the message independent of the order in which the required roles are listed.
  std::sort(missing.begin(), missing.end());
  api_log().error("Make sure that gateway user is a Power user. Gateway user lacks roles: {}",
                  fmt::join(missing, ", "));
  return false;
}

// An answer that does not parse is a server error of the call, as for an
// unreadable JSON answer in request_call.
nlohmann::json TarnelAPI::map_of(const utils::HttpResponse& response) {
  try {
    return response.json();
  } catch (const nlohmann::json::parse_error& e) {
    // Turning the parse error into an APIException with status 502 lets callers that handle
    // APIException cover it as well.
    throw APIException(fmt::format("{} call to {} answered a body that is not JSON: {}",
                                   response.method.empty() ? "HTTP" : response.method,
                                   utils::strip_url_query(response.url), e.what()),
                       502);
  }
}

// at() throws a JSON library exception when "objects" is absent; unlike a parse error, that one is
// not converted.
nlohmann::json TarnelAPI::objects_of(const utils::HttpResponse& response) { return map_of(response).at("objects"); }

// Encodes a path part with the same function that encodes query keys and values.
std::string TarnelAPI::seg(const std::string& value) { return utils::url_encode(value); }

// ---- Requester ----

Requester::Requester() : transport(utils::perform), user_agent_(utils::user_agent(Config::IS_EDGE_TRANSCODER)) {}

// Like the other method wrappers here, returns the answer whatever its status. Callers must check
// the status themselves, as nothing on this path raises for a 404 or 500.
utils::HttpResponse Requester::get(const std::string& url, const RequestOptions& o) { return _make_request("GET", url, o); }
utils::HttpResponse Requester::options(const std::string& url, const RequestOptions& o) {
  return _make_request("OPTIONS", url, o);
}
utils::HttpResponse Requester::head(const std::string& url, const RequestOptions& o) { return _make_request("HEAD", url, o); }
utils::HttpResponse Requester::post(const std::string& url, const RequestOptions& o) { return _make_request("POST", url, o); }
utils::HttpResponse Requester::put(const std::string& url, const RequestOptions& o) { return _make_request("PUT", url, o); }
utils::HttpResponse Requester::patch(const std::string& url, const RequestOptions& o) {
  return _make_request("PATCH", url, o);
}
utils::HttpResponse Requester::del(const std::string& url, const RequestOptions& o) {
  return _make_request("DELETE", url, o);
}

utils::HttpResponse Requester::request(std::string_view method, const std::string& url, const RequestOptions& o) {
  // Upper-casing comes first, so "get" is accepted; an unknown method throws before anything is
  // sent.
  std::string m = upper(method);
  static const std::vector<std::string> known = {"GET", "OPTIONS", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(known.begin(), known.end(), m) == known.end())
    throw std::invalid_argument(fmt::format("unknown request method '{}'", method));
  return _make_request(m, url, o);
}

// Makes a single attempt through the transport, with no session, credentials or retries of its
// own. Transport exceptions pass to the caller.
utils::HttpResponse Requester::_make_request(const std::string& method, const std::string& url,
                                             const RequestOptions& options) {
  const long timeout = options.timeout != 0 ? options.timeout : static_cast<long>(Config::TIMEOUT);
  utils_log().debug("TIMEOUT {}", timeout);
  utils::HttpRequest request;
  request.method = method;
  request.url = url;
  // Set before fill_request, so that a User-Agent among the caller's headers can take its place.
  request.headers.emplace_back("User-Agent", user_agent_);
  fill_request(request, url, timeout, options);
  // Redirects are followed unless the method is HEAD; an explicit option decides in either case.
  request.follow_redirects = options.allow_redirects.value_or(method != "HEAD");
  request.fresh_connection = method == "POST";

  utils::HttpResponse response = transport(request);
  if (response.status >= 400) {
    // Only the first 10000 bytes are masked and logged; the response returned to the caller stays
    // whole and unmasked.
    std::string body = utils::mask_secrets_text(response.body.substr(0, 10000));
    utils_log().error("storage request {} {} {}\n failed with {}: {}", method, utils::strip_url_query(url),
                      utils::format_headers_masked(request.headers), response.status, body);
  }
  return response;
}

}  // namespace tsg
