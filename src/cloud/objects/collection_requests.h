// Local deletion requests of mirrored collections (main.db) that the
// collection helpers drop when the service has already deleted a collection.
#pragma once

#include <string>

namespace tsg::tarnel {

// Logs "<id>:Collection had been already deleted" and deletes every
// DeleteCollectionModel row of the collection (nothing for an id that is not
// a UUID). Database errors are raised.
void deleted_scheduled_collection_deletion(const std::string& collection_id);

}  // namespace tsg::tarnel
