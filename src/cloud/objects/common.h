// Small shared pieces of the cloud-object helpers: the status of a failed
// call, id texts of local rows, and the helpers' logger.
#pragma once

#include <optional>
#include <string>

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"

namespace tsg::tarnel {

// The HTTP status of a failed call, 0 when it has none.
inline int status_of(const APIException& e) { return e.status_code.value_or(0); }

// The dashed text of an id, "" when absent or empty.
inline std::string id_text(const std::optional<Uuid>& id) { return id && !id->empty() ? id->str() : std::string(); }
inline std::string id_text(const Uuid& id) { return id.empty() ? std::string() : id.str(); }

// Whether two cloud ids name the same record (case and dashes ignored); an
// empty or absent id equals nothing.
bool same_id(const std::string& a, const std::string& b);
bool same_id(const std::string& a, const std::optional<Uuid>& b);

}  // namespace tsg::tarnel

#include <nlohmann/json.hpp>

namespace tsg::tarnel {

// The `objects` list of a page, an empty list when there is none.
nlohmann::json page_objects(const nlohmann::json& page);

}  // namespace tsg::tarnel
