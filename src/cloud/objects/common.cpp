/*
 * Compares cloud ids and unwraps listing pages for the other helpers.
 */
#include "cloud/objects/common.h"

namespace tsg::tarnel {

bool same_id(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto ua = Uuid::parse(a);
  auto ub = Uuid::parse(b);
  // Parsed values are compared when both are UUIDs; otherwise the texts must match exactly, case
  // included.
  if (ua && ub) return *ua == *ub;
  return a == b;
}

bool same_id(const std::string& a, const std::optional<Uuid>& b) { return same_id(a, id_text(b)); }


}  // namespace tsg::tarnel

namespace tsg::tarnel {

// Accepts a bare array as well as an object with an objects array.
nlohmann::json page_objects(const nlohmann::json& page) {
  if (page.is_array()) return page;
  if (page.is_object() && page.contains("objects") && page["objects"].is_array()) return page["objects"];
  return nlohmann::json::array();
}

}  // namespace tsg::tarnel
