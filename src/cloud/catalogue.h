// Small request builders shared by the endpoint files of the assets, formats,
// file sets and files catalogue. Include only from tarnel_api_*.cpp.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/tarnel_api.h"

namespace tsg::catalogue {


inline nlohmann::json opt(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

inline nlohmann::json opt(std::optional<long long> value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Options of one call: query, body, acceptable codes and log context.
struct Call {
  RequestOptions o;

  Call& query(QueryParams params) {
    for (auto& p : params) o.params.push_back(std::move(p));
    return *this;
  }
  // Adds the entries of a map (null or an empty map adds nothing).
  Call& query_map(const nlohmann::json& params) {
    if (params.is_object()) append_query(o.params, params);
    return *this;
  }
  Call& body(nlohmann::json value) {
    o.json = std::move(value);
    return *this;
  }
  Call& accept(const std::vector<int>& codes) {
    o.acceptable_error_codes = codes;
    return *this;
  }
  Call& context(const nlohmann::json& log_context) {
    o.log_context = log_context;
    return *this;
  }
  // A logging context naming `file_name`.
  Call& file(const std::string& file_name) {
    o.log_context = {{"file_name", file_name}};
    return *this;
  }
  operator const RequestOptions&() const { return o; }
};

// The id of an answer map as text ("" when absent).
inline std::string id_of(const nlohmann::json& record) {
  if (!record.is_object() || !record.contains("id")) return "";
  const auto& id = record["id"];
  return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace tsg::catalogue
