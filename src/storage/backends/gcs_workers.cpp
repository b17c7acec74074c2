// GoogleCloudParallelUpload in worker processes.
#include "storage/backends/gcs.h"

namespace tsg::remote_storage {

void GoogleCloudParallelUpload::run_mp(double) { run(); }

}  // namespace tsg::remote_storage
