// The purge of auto-upload rows that failed too often.
#include "agents/transfers/crashing_uploads.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"

namespace tsg::utils {

int remove_crashing_file_uploads(const std::string& mount_point, Database& database) {
  const auto& log = logging::get_logger("app");
  auto rows = database.select<FileUploadModel>("WHERE \"retry_num\" >= ? ORDER BY \"id\"",
                                               static_cast<int64_t>(constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM));
  int removed = 0;
  for (const auto& row : rows) {
    removed += database.atomic_delete_instance(row);
    std::string shown;
    try {
      shown = get_absolute_path(mount_point, row.directory_path, row.filename);
    } catch (const PathOutsideRootError&) {
      // A stored path that climbs out of the storage is shown as stored.
      shown = mount_point + "/" + row.directory_path + "/" + row.filename;
    }
    log.warning("Max number of retries reached \"{}\", removed from file upload", shown);
  }
  return removed;
}

int remove_crashing_file_uploads(const std::string& mount_point) { return remove_crashing_file_uploads(mount_point, db); }

}  // namespace tsg::utils
