// Search queries of the service (sent with TarnelAPI::search); each returns
// the result page. Failures are raised.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tsg {
// A forward declaration is enough, since the functions below take the client only by reference;
// includers are spared the client's header.
class TarnelAPI;
}

namespace tsg::tarnel {

// One call asks for one page, so a longer id list needs a larger per_page or further calls with
// page 2, 3 and so on.
nlohmann::json assets_search(TarnelAPI& api, const std::vector<std::string>& asset_ids, long long page = 1,
                             long long per_page = 100);
nlohmann::json collections_search(TarnelAPI& api, const std::vector<std::string>& collection_ids, long long page = 1,
                                  long long per_page = 100);
nlohmann::json collections_search_by_external_id(TarnelAPI& api, const std::string& external_id, long long page = 1,
                                                 long long per_page = 100);
// The parent must match; beside it, either the external id or the title is enough.
nlohmann::json collections_search_by_external_id_or_title_in_parent(TarnelAPI& api, const std::string& parent_id,
                                                                    const std::string& external_id,
                                                                    const std::string& title, long long page = 1,
                                                                    long long per_page = 100);

}  // namespace tsg::tarnel
