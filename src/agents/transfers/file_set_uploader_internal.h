// Small readers of cloud records shared by the file-set uploader's sources.
// Include only from agent/transfers/file_set_uploader*.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "cloud/tarnel_api.h"
#include "core/logging/logging.h"
#include "platform/process.h"
#include "storage/remote_storage.h"

namespace tsg::transfers::uploader_detail {

// A boolean setting (true/false, "true"/"1"/...), `fallback` when absent or null.
inline bool flag_of(const nlohmann::json& record, const char* key, bool fallback = false) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return utils::as_bool(*it);
}

inline std::optional<long long> size_of(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("size");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// "a" + "b" as a relative POSIX path: empty pieces and "." are left out.
inline std::string posix_join(const std::string& a, const std::string& b) {
  auto clean = [](std::string s) {
    if (s == ".") s.clear();
    return s;
  };
  std::string left = clean(a), right = clean(b);
  while (!left.empty() && left.back() == '/') left.pop_back();
  while (!right.empty() && right.front() == '/') right.erase(0, 1);
  if (left.empty()) return right;
  if (right.empty()) return left;
  return left + "/" + right;
}

// Ids compared as the cloud writes them (any case, with or without dashes).
inline bool same_id(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != '-') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  return !a.empty() && norm(a) == norm(b);
}

// Removes the temporary objects an upload attempt left on `storage`; a
// failure is logged (the attempt's own outcome stands).
inline void delete_trash_after_attempt(remote_storage::RemoteStorage& storage, TarnelAPI& api,
                                       const std::string& job_id) {
  try {
    storage.delete_trash(api);
  } catch (const std::exception& trash) {
    logging::get_logger("file_set_uploader").error("{}:failed to delete temporary objects: {}", job_id, trash.what());
  }
}

}  // namespace tsg::transfers::uploader_detail
