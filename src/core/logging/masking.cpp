// Masking of secrets in log texts: URL queries and the values of token,
// credential and signature keys.
#include "core/logging/logging.h"

#include <algorithm>
#include <cctype>

namespace tsg::logging {

namespace {

// Only the text is lowered, so `word` must already be in lower case. The unsigned char cast keeps
// tolower defined for bytes above 127, such as UTF-8 text.
bool ieq_at(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  }
  return true;
}

// Characters that may continue a key name: mask_secret_values uses this to walk from a matched key
// to the end of a longer name, as from "secret" through "secret_key".
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Quotes, closing brackets and commas count as ends as well as white space, so a URL inside JSON
// or prose stops before the text around it.
bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || c == ')' || c == ']' || c == '}' || c == ',';
}

// Drops the query (and fragment) of every URL in `text`.
std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The URL runs from the scheme's start to the first character that ends it.
    size_t end = scheme + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    size_t query = text.find_first_of("?#", scheme + 3);
    out.append(text.substr(i, scheme + 3 - i));
    if (query != std::string_view::npos && query < end) {
      out.append(text.substr(scheme + 3, query - (scheme + 3)));
    } else {
      out.append(text.substr(scheme + 3, end - (scheme + 3)));
    }
    i = end;
  }
  return out;
}

// Entries must be lower case, as ieq_at requires. "sig=" holds its own separator, so the matching
// loop treats it apart from the others.
constexpr std::string_view SECRET_KEYS[] = {
    "auth-token", "auth_token", "authtoken", "upload_credentials", "credential", "signature",
    "password",   "passwd",     "secret",    "authorization",      "api_key",    "apikey",
    "access_token", "refresh_token", "security-token", "security_token", "private_key", "sas_token",
    "x-amz-credential", "account_key", "sig="};

// Length of the value that starts at `pos` (a quoted text, a balanced {...} or
// [...], or a bare word).
size_t value_length(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  char c = text[pos];
  if (c == '"' || c == '\'') {
    size_t j = pos + 1;
    while (j < text.size() && text[j] != c) {
      // An escaped character is stepped over, so \" does not close the value.
      if (text[j] == '\\') ++j;
      ++j;
    }
    // The cap covers a missing closing quote and a trailing backslash, which can push j past the
    // end of the text.
    return std::min(text.size(), j + 1) - pos;
  }
  if (c == '{' || c == '[') {
    // Both bracket kinds share one depth count, and brackets inside quotes are ignored: {"a": "}"}
    // is measured as all 10 characters.
    int depth = 0;
    char quote = 0;
    size_t j = pos;
    for (; j < text.size(); ++j) {
      char d = text[j];
      if (quote) {
        if (d == '\\') ++j;
        else if (d == quote) quote = 0;
        continue;
      }
      if (d == '"' || d == '\'') quote = d;
      else if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1 - pos;
      }
    }
    // An unclosed bracket makes the rest of the text the value, so a cut-off record is masked to
    // its end.
    return text.size() - pos;
  }
  size_t j = pos;
  // "Bearer xyz" / "Token xyz": the scheme word and its value.
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != ',' && text[j] != ';' &&
         text[j] != '&' && text[j] != '}' && text[j] != ']' && text[j] != ')')
    ++j;
  std::string_view word = text.substr(pos, j - pos);
  // Without this step "authorization: Bearer xyz" would lose only the word "Bearer" and keep xyz.
  if ((word == "Bearer" || word == "Basic" || word == "Token" || word == "bearer") && j < text.size() &&
      text[j] == ' ') {
    size_t k = j + 1;
    while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k])) && text[k] != ',' && text[k] != ';')
      ++k;
    return k - pos;
  }
  return j - pos;
}

// Tries each key at each position and copies one character when none fits. `"password": "abc"`
// becomes `"password": "***"`: the key, its closing quote and the separator are copied, then the
// value is replaced.
std::string mask_secret_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (auto key : SECRET_KEYS) {
      if (!ieq_at(text, i, key)) continue;
      if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) && key != "sig=") continue;
      size_t j = i + key.size();
      if (key != "sig=") {
        while (j < text.size() && is_word_char(text[j])) ++j;  // "credentials", "secret_key"
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
      }
      size_t len = value_length(text, j);
      // An empty value leaves nothing to hide; it also means that i moves forward on each match.
      if (len == 0) continue;
      out.append(text.substr(i, j - i));
      char first = text[j];
      // Quotes are put back only when the value is closed, which keeps quoted log text well
      // formed.
      if ((first == '"' || first == '\'') && len >= 2 && text[j + len - 1] == first) {
        out.push_back(first);
        out.append("***");
        out.push_back(first);
      } else {
        out.append("***");
      }
      // Jumps past the value so that its text is not scanned for keys.
      i = j + len;
      matched = true;
      break;
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// Queries are cut before keys are masked, so key-value pairs inside them are already gone. The
// shortcut is sound because each key needs a ':' or '=' to match.
std::string mask_log_secrets(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    // Fast path: most lines hold neither a URL nor a key-value pair.
    if (text.find_first_of(":=") == std::string_view::npos) return std::string(text);
    return mask_secret_values(text);
  }
  return mask_secret_values(strip_url_queries(text));
}

}  // namespace tsg::logging
