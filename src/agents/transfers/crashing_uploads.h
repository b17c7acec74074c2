// The purge of auto-upload rows that failed too often.
#pragma once

#include <string>

namespace tsg {
class SqliteExtDatabaseWrapper;
}

namespace tsg::utils {

// Deletes, each in its own transaction, every `fileuploadmodel` row of
// main.db (or of `database`) whose `retry_num` is
// MAX_FAILED_FILE_UPLOAD_RETRY_NUM or more, logging "Max number of retries
// reached "<absolute path>", removed from file upload" for each. Returns the
// rows deleted. Throws tsg::DatabaseError.
int remove_crashing_file_uploads(const std::string& mount_point);
int remove_crashing_file_uploads(const std::string& mount_point, SqliteExtDatabaseWrapper& database);

}  // namespace tsg::utils
