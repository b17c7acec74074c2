// Helpers shared by the downloader's source files (not part of its interface).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/logging/logging.h"

namespace tsg::transfers::download_detail {


// A flag of the record: booleans, numbers and the texts "true", "True", "1".
inline bool download_flag_of(const nlohmann::json& r, const char* key, bool fallback = false) {
  if (!r.is_object() || !r.contains(key) || r.at(key).is_null()) return fallback;
  const nlohmann::json& v = r.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    return s == "true" || s == "True" || s == "1";
  }
  return fallback;
}

}  // namespace tsg::transfers::download_detail
