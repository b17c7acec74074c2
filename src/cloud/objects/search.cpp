/*
 * Builds JSON filter bodies and hands them to TarnelAPI::search, returning its answer unchanged.
 * Each public function picks a document type and a filter, and the two local helpers assemble the
 * parts they share. No state is kept and nothing is caught here, so an exception from the call
 * goes straight to the caller.
 */
#include "cloud/objects/search.h"

#include "cloud/tarnel_api.h"

namespace tsg::tarnel {

namespace {
using nlohmann::json;

// The nested pairs become one object: "id" with a and b gives {"name":"id","value_in":["a","b"]}.
json term_in(const std::string& name, const std::vector<std::string>& values) {
  return {{"name", name}, {"value_in", values}};
}
json query(const std::string& doc_type, const json& filter) {
  return {{"doc_types", json::array({doc_type})}, {"filter", filter}};
}
}  // namespace

json assets_search(TarnelAPI& api, const std::vector<std::string>& asset_ids, long long page, long long per_page) {
  return api.search(query("assets", {{"operator", "OR"}, {"terms", json::array({term_in("id", asset_ids)})}}), page,
                    per_page);
}

json collections_search(TarnelAPI& api, const std::vector<std::string>& collection_ids, long long page,
                        long long per_page) {
  return api.search(
      query("collections", {{"operator", "OR"}, {"terms", json::array({term_in("id", collection_ids)})}}), page,
      per_page);
}

// The braces around external_id make a one-element list, so the same value_in term serves a single
// id.
json collections_search_by_external_id(TarnelAPI& api, const std::string& external_id, long long page,
                                       long long per_page) {
  return api.search(
      query("collections", {{"operator", "OR"}, {"terms", json::array({term_in("external_id", {external_id})})}}),
      page, per_page);
}

json collections_search_by_external_id_or_title_in_parent(TarnelAPI& api, const std::string& parent_id,
                                                          const std::string& external_id, const std::string& title,
                                                          long long page, long long per_page) {
  json either = {{"operator", "OR"},
                 {"terms", json::array({{{"name", "external_id"}, {"value", external_id}},
                                        {{"name", "title.lower"}, {"value", title}}})}};
  // The parent term sits in "terms" and the OR group in "filters", which gives: parent AND
  // (external id OR title).
  json filter = {{"operator", "AND"},
                 {"terms", json::array({{{"name", "parent_id"}, {"value", parent_id}}})},
                 {"filters", json::array({either})}};
  return api.search(query("collections", filter), page, per_page);
}

}  // namespace tsg::tarnel
