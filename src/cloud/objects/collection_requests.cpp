/*
 * Drops the local deletion requests of a collection that is already gone.
 */
#include "cloud/objects/collection_requests.h"

#include "db/database.h"
#include "cloud/objects/common.h"

namespace tsg::tarnel {

void deleted_scheduled_collection_deletion(const std::string& collection_id) {
  app_log().info("{}:Collection had been already deleted", collection_id);
  auto id = Uuid::parse(collection_id);
  if (!id) return;
  // The id is bound in its hex form, whatever spelling the caller passed.
  db.execute(fmt::format("DELETE FROM \"{}\" WHERE \"collection_id\" = ?", DeleteCollectionModel::table().name), id->hex());
}

}  // namespace tsg::tarnel
