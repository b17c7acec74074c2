// The log adapter of object-storage transfers: each line reads
// `<seconds since start_time, 2 decimals>:<file_id>:"<file_key without %>":<message>`
// (0 seconds without a start time). It is the shared prefix adapter of the
// logging module under the name the transfer code uses; its prefix is tested
// there.
#pragma once

#include "core/logging/logging.h"

namespace tsg::remote_storage {

using FileUploadLoggingAdapter = logging::PrefixLoggerAdapter;

}  // namespace tsg::remote_storage
