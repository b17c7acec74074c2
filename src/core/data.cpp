// Time conversions, random names, XML <-> map conversion and transfer
// statistics.
#include "core/data.h"

#include "core/config/config.h"
#include "core/logging/logging.h"

#include <nlohmann/json.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <uuid/uuid.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <memory>

namespace tsg::utils {

namespace chr = std::chrono;

namespace {


// Read at call time, so TransferProfile picks up the setting as it stands when its line is logged.
bool default_use_colors() { return Config::USE_COLORS; }

constexpr chr::year_month_day kMinDate{chr::year{1}, chr::January, chr::day{1}};
constexpr chr::year_month_day kMaxDate{chr::year{9999}, chr::December, chr::day{31}};

DateTime min_datetime() { return DateTime{chr::sys_days{kMinDate}}; }
// One microsecond before midnight ending 9999-12-31, so the upper bound is inclusive and every
// instant of that day still passes.
DateTime max_datetime() { return DateTime{chr::sys_days{kMaxDate}} + chr::hours{24} - chr::microseconds{1}; }

}  // namespace

DateTime default_file_datetime() {
  return DateTime{chr::sys_days{chr::year_month_day{chr::year{1980}, chr::January, chr::day{1}}}};
}

// Does not throw for an unusable number: the problem is logged, and the caller gets either the
// input back as a double or the 1980 fallback date. Callers must therefore check which alternative
// the result holds when skip_convert_on_error is set.
TimestampOrDateTime convert_from_timestamp(double seconds, bool skip_convert_on_error) {
  auto fail = [&](bool overflow, const std::string& text) -> TimestampOrDateTime {
    if (overflow)
      app_log().error("Failed to covert timestamp.");
    else
      app_log().error("Failed to covert timestamp: {}", text);
    if (skip_convert_on_error) return seconds;
    return default_file_datetime();
  };
  if (std::isnan(seconds)) return fail(false, "Invalid value NaN (not a number)");
  // 9.2e12 seconds is 9.2e18 microseconds, just under the signed 64-bit limit. This has to run
  // before the cast and the chrono arithmetic below, which would overflow on larger values. NaN
  // needs its own test above because it compares false with everything.
  if (std::isinf(seconds) || std::fabs(seconds) > 9.2e18 / 1e6) return fail(true, "");
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -1.5 becomes -2
  // whole seconds plus 500000 microseconds. If the fraction rounds up to 1000000, the addition
  // below carries it into the next second.
  double whole = std::floor(seconds);
  long long micros = std::llround((seconds - whole) * 1e6);
  DateTime dt = DateTime{chr::seconds{static_cast<long long>(whole)}} + chr::microseconds{micros};
  // Values can fit in 64 bits and still leave the four-digit calendar: 253402300800 is the first
  // second of year 10000 and is refused here.
  if (dt < min_datetime() || dt > max_datetime()) {
    auto ymd = chr::year_month_day{chr::floor<chr::days>(dt)};
    return fail(false, fmt::format("year {} is out of range", static_cast<int>(ymd.year())));
  }
  return dt;
}

double to_timestamp(DateTime date_time) {
  return static_cast<double>(date_time.time_since_epoch().count()) / 1e6;
}

std::string isoformat(DateTime date_time) {
  // Flooring to the day leaves a time of day that is never negative, also for dates before 1970,
  // so the divisions below need no sign handling.
  auto day = chr::floor<chr::days>(date_time);
  chr::year_month_day ymd{day};
  auto rest = date_time - day;
  long long us = rest.count();
  // For 3723000004 microseconds: 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and a
  // remainder of 4, printed as 01:02:03.000004.
  int h = static_cast<int>(us / 3600000000LL);
  int m = static_cast<int>(us / 60000000LL % 60);
  int s = static_cast<int>(us / 1000000LL % 60);
  int frac = static_cast<int>(us % 1000000LL);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, m, s);
  // Whole seconds get no fraction at all, so readers of this text must accept both forms.
  if (frac) out += fmt::format(".{:06d}", frac);
  return out;
}

namespace {

// Needs exactly n ASCII digits; signs and spaces fail, so a result is never negative. The bounds
// test comes first, and out is written only on success, so callers can chain calls with || and
// keep their defaults on failure.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM": the offset east of UTC.
std::optional<chr::minutes> parse_utc_offset(std::string_view zone) {
  if (zone == "Z") return chr::minutes{0};
  // The length test also protects the read of zone[0] when the text is empty.
  if (zone.size() < 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  int h = 0, m = 0;
  if (zone.size() == 6) {
    if (zone[3] != ':' || !read_digits(zone, 1, 2, h) || !read_digits(zone, 4, 2, m)) return std::nullopt;
  } else if (zone.size() == 5) {
    if (!read_digits(zone, 1, 2, h) || !read_digits(zone, 3, 2, m)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Bounds the fields before they are combined: +05:30 gives 330 minutes and -0800 gives -480,
  // while +24:00 is refused.
  if (h > 23 || m > 59) return std::nullopt;
  chr::minutes offset = chr::hours{h} + chr::minutes{m};
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

}  // namespace tsg::utils

namespace tsg {

namespace chr = std::chrono;

DateTime utc_now() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

// Same fields as isoformat but with a space in place of the T; parse_datetime reads both forms.
std::string format_datetime(DateTime value) {
  auto day = chr::floor<chr::days>(value);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss<chr::microseconds> tod{value - day};
  auto us = tod.subseconds().count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (us != 0) out += fmt::format(".{:06d}", us);
  return out;
}

// Accepts a date alone or a date with hours, minutes and seconds, either one optionally followed
// by a UTC offset. Without an offset the text is taken as UTC. Any mismatch yields nullopt, never
// a partial result.
std::optional<DateTime> parse_datetime(std::string_view s) {
  using utils::read_digits;
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The size test must stay first: the || chain stops there on short text, so s[4] and s[7] are
  // read only when they exist.
  if (s.size() < 10 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t pos = 10;
  long long micros = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    // Seconds are mandatory once a time is started: "2024-05-01 12:30" has 16 characters and is
    // refused.
    if (s.size() < 19 || !read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
        !read_digits(s, 17, 2, se))
      return std::nullopt;
    pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the sixth are consumed but dropped, so .1234567 gives 123456. Fewer digits
        // are scaled up after the loop, so .5 gives 500000.
        if (digits < 6) micros = micros * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 6; ++i) micros *= 10;
    }
  }
  chr::minutes offset{0};
  // Whatever is left must be one complete offset, which is also what rejects trailing garbage.
  if (pos < s.size()) {
    auto parsed = utils::parse_utc_offset(s.substr(pos));
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}};
  // A leap second (:60) is read as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // An offset is east of UTC, so it is subtracted: 12:00:00+02:00 becomes 10:00:00 UTC. Chrono
  // arithmetic carries over day, month and year ends, as with 23:59:60.
  return DateTime{chr::sys_days{ymd}} + chr::hours{h} + chr::minutes{mi} + chr::seconds{se} +
         chr::microseconds{micros} - offset;
}

}  // namespace tsg

namespace tsg::utils {

DateTime utcnow() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

std::string utcnow_isoformat() { return isoformat(utcnow()); }

// The result is a shifted clock reading stored in the same type, no longer a true instant. Use it
// for display; passing it to to_timestamp would give a number off by the zone offset.
DateTime datetime_from_utc_to_local(DateTime date_time) {
  // The offset that applies at that instant (daylight saving included); the
  // current offset for an instant the C library cannot represent.
  std::time_t when = static_cast<std::time_t>(chr::floor<chr::seconds>(date_time).time_since_epoch().count());
  std::tm local{};
  if (!localtime_r(&when, &local)) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
  }
  return date_time + chr::seconds{local.tm_gmtoff};
}

// Inserts the id before the last extension: dir/a.tar.gz becomes dir/a.tar_ID.gz. The directory
// part stays as it is.
std::string pad_name_with_random_id(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t first = start;
  while (first < name.size() && name[first] == '.') ++first;
  std::size_t dot = name.rfind('.');
  std::string root = name, ext;
  // A dot counts as an extension only after the leading dots of the final path component. So
  // .profile has none, and neither does dir.d/file, whose only dot belongs to the directory.
  if (dot != std::string::npos && dot >= first) {
    root = name.substr(0, dot);
    ext = name.substr(dot);
  }
  uuid_t id;
  uuid_generate_random(id);
  // The text form is 36 characters plus the terminating NUL; uuid_unparse_lower does not check the
  // buffer size.
  char text[37];
  uuid_unparse_lower(id, text);
  return root + "_" + text + ext;
}

// Counts UTF-8 code points, not bytes, and never splits one.
std::string cut_to_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the lead byte of the first surplus character, so the last kept character
    // retains all its bytes. With a limit of 2, "héllo" is cut at byte 3, giving "hé".
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// ---------------------------------------------------------------------------
// XML
// ---------------------------------------------------------------------------

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
// Freeing a parser context does not free the document it produced, hence the separate owner for
// each.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

std::string to_s(const xmlChar* c) { return c ? reinterpret_cast<const char*>(c) : ""; }

// Elements in the root's namespace get a bare name and those in another get {uri}name. The
// comparison uses the URI, so different prefixes for one namespace give the same key.
std::string tag_of(const xmlNode* node, const xmlNs* stripped_ns) {
  std::string name = to_s(node->name);
  if (!node->ns || !node->ns->href) return name;
  if (stripped_ns && xmlStrEqual(node->ns->href, stripped_ns->href)) return name;
  return "{" + to_s(node->ns->href) + "}" + name;
}

bool has_element_children(const xmlNode* node) {
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// The element's own text: text and CDATA children only, so an entity
// reference left unexpanded contributes nothing.
nlohmann::ordered_json leaf_text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) text += to_s(c->content);
  // An empty element becomes null rather than an empty string; whitespace-only text is kept as
  // text.
  if (text.empty()) return nullptr;
  return text;
}

// Builds one object from the child elements of node, recursing where a child has element children
// of its own. Attributes, and text standing beside child elements, do not reach the result.
nlohmann::ordered_json convert(const xmlNode* node, const xmlNs* stripped_ns, int depth) {
  // Bounds the recursion so that deep input ends in an exception instead of exhausting the stack.
  if (depth > 256) throw XmlParseError("XML document nested too deeply");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string tag = tag_of(c, stripped_ns);
    nlohmann::ordered_json value = has_element_children(c) ? convert(c, stripped_ns, depth + 1) : leaf_text(c);
    auto it = out.find(tag);
    if (it == out.end()) {
      out[tag] = std::move(value);
    } else if (it->is_array()) {  // a conversion is never a list itself: this is a repeat list
      it->push_back(std::move(value));
    } else {
      // The second occurrence of a tag turns the stored value into a list: values 1 and 2 under
      // tag b become {"b": ["1", "2"]}. A tag seen once stays a plain value, so consumers must
      // handle both shapes.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      list.push_back(std::move(*it));
      list.push_back(std::move(value));
      *it = std::move(list);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json xml2dict(const std::string& xml_text) {
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw XmlParseError("Cannot create an XML parser");
  // No network, no DTD loading, no entity substitution; errors are collected
  // here instead of being printed.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml_text.data(), static_cast<int>(xml_text.size()), nullptr, nullptr,
                               options));
  if (!doc || !ctxt->wellFormed) {
    // The error belongs to the parser context, so its message is copied into a string before the
    // throw releases the context.
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? err->message : "not well-formed";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw XmlParseError(fmt::format("Invalid XML: {}", msg));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) throw XmlParseError("Invalid XML: no root element");
  // This pointer refers into the document and is valid only while doc lives.
  const xmlNs* stripped = root->ns && root->ns->href ? root->ns : nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[tag_of(root, stripped)] = convert(root, stripped, 0);
  return out;
}

namespace {

// Python's str() of a JSON scalar.
std::string text_form(const nlohmann::ordered_json& v) {
  // Strings are returned directly because dump() would wrap them in quotes and escape them.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// With a parent, or as the first top-level element, the new node is linked into the document and
// freed with it. A later top-level element is returned unlinked, and the caller has to free it.
xmlNode* new_element(xmlDoc* doc, xmlNode* parent, const std::string& tag) {
  // libxml2 does not check names when creating nodes, so without this test a bad key would produce
  // malformed output. Keys of the {uri}name form made by tag_of are refused here.
  if (xmlValidateName(reinterpret_cast<const xmlChar*>(tag.c_str()), 0) != 0)
    throw std::invalid_argument(fmt::format("\"{}\" is not a valid XML element name", tag));
  xmlNode* el = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(tag.c_str()), nullptr);
  if (!el) throw std::bad_alloc();
  if (parent)
    xmlAddChild(parent, el);
  else if (!xmlDocGetRootElement(doc))
    xmlDocSetRootElement(doc, el);
  return el;
}

// Fills `parent` (or makes top-level elements) from `map`; returns the
// element made last at this level (null for an empty map).
xmlNode* build(xmlDoc* doc, const nlohmann::ordered_json& map, xmlNode* parent, std::vector<xmlNode*>& loose,
               int depth) {
  if (!map.is_object()) throw std::invalid_argument("dict2xml needs a map");
  if (depth > 256) throw std::invalid_argument("dict2xml: map nested too deeply");
  xmlNode* last = nullptr;
  for (const auto& [key, value] : map.items()) {
    xmlNode* el = new_element(doc, parent, key);
    // Only unlinked top-level elements are recorded. Adding a linked one would free it twice.
    if (!parent && xmlDocGetRootElement(doc) != el) loose.push_back(el);
    if (value.is_object()) {
      build(doc, value, el, loose, depth + 1);
    } else if (value.is_array()) {
      // List items are merged into the one element instead of repeating it: {"a": [{"b": 1}, {"b":
      // 2}]} gives a single a holding two b elements.
      for (const auto& item : value) {
        if (!item.is_object()) throw std::invalid_argument("dict2xml: list items must be maps");
        build(doc, item, el, loose, depth + 1);
      }
    } else {
      std::string text = text_form(value);
      // The text is added raw and escaped when the node is dumped, so escaping it here would
      // double the escapes.
      xmlNodeAddContentLen(el, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
    }
    last = el;
  }
  return last;
}

}  // namespace

// Serializes only the last top-level element, without an XML declaration or indentation: {"a": 1,
// "b": 2} yields just b. Throws std::invalid_argument for an empty map or one that build refuses.
std::string dict2xml(const nlohmann::ordered_json& map) {
  DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  std::vector<xmlNode*> loose;  // top-level elements beyond the first: freed with the document below
  std::string out;
  try {
    xmlNode* last = build(doc.get(), map, nullptr, loose, 0);
    if (!last) throw std::invalid_argument("dict2xml needs a non-empty map");
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, doc.get(), last, 0, 0);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
  } catch (...) {
    // Unlinked nodes are not reached by xmlFreeDoc, so they are released by hand here on failure
    // and again below on success. Both loops run while doc is still alive.
    for (xmlNode* n : loose) xmlFreeNode(n);
    throw;
  }
  // Must follow the dump, since the element being written may itself be one of these.
  for (xmlNode* n : loose) xmlFreeNode(n);
  return out;
}

// nlohmann::json keeps keys sorted, so here the last element is the one with the greatest key, not
// the one inserted last: from b then a, b is written.
std::string dict2xml(const nlohmann::json& map) { return dict2xml(nlohmann::ordered_json(map)); }

// ---------------------------------------------------------------------------
// Transfer statistics
// ---------------------------------------------------------------------------

std::string format_transfer_stats(const std::string& key, const std::string& operation_name, double seconds,
                                  long long bytes_total, bool use_colors) {
  std::string secs = fmt::format("{:.2f}", seconds);
  std::string op = operation_name;
  if (use_colors) {
    // ANSI codes for green and reset.
    op = "\x1b[32m" + op + "\x1b[0m";
    secs = "\x1b[32m" + secs + "\x1b[0m";
  }
  std::string speed;
  // A total of zero means there is no size to report, so only the duration is printed.
  if (bytes_total != 0) {
    double mb = static_cast<double>(bytes_total) / 1048576.0;
    // The lower bound on the duration avoids dividing by zero for instant transfers. 10485760
    // bytes in 4 seconds reads as 10.00 MB and 2.50 MB/sec.
    double per_second = mb / std::max(seconds, 1e-6);
    speed = fmt::format(" processed total {:.2f} MB; speed {:.2f} MB/sec.", mb, per_second);
  }
  return fmt::format("stats:{}:{} for {} seconds; {}", key, op, secs, speed);
}

// Timing starts on construction and ends on destruction, so the object's scope defines what is
// measured. A given logger is held by pointer and must outlive the profile; null selects the
// application log.
TransferProfile::TransferProfile(std::string key, long long bytes_total, std::string operation_name,
                                 const logging::Logger* logger, bool enabled, std::optional<bool> use_colors)
    : key_(std::move(key)),
      bytes_total_(bytes_total),
      operation_name_(std::move(operation_name)),
      logger_(logger ? logger : &app_log()),
      enabled_(enabled),
      use_colors_(use_colors),
      start_(chr::steady_clock::now()) {}

TransferProfile::~TransferProfile() {
  if (!enabled_) return;
  try {
    // The steady clock is unaffected by system time changes, so the duration cannot come out
    // negative.
    double seconds = chr::duration<double>(chr::steady_clock::now() - start_).count();
    bool colors = use_colors_.value_or(default_use_colors());
    logger_->info("{}", format_transfer_stats(key_, operation_name_, seconds, bytes_total_, colors));
  } catch (...) {
    // A destructor must not throw; the statistics line is not worth a crash.
  }
}

}  // namespace tsg::utils
