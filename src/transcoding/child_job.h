// Child jobs of the transcoders: each local job runs in a fresh start of this
// program (the child entry CHILD_JOB_ENTRY) with its own databases and cloud
// client. The child tells its transcoder type and arguments, the row and the
// optional media information and job steps through its start data; the
// transcoder class is rebuilt there from the factory registered for its type
// (register_simple_transcoder_child).
//
// The child is a daemon child: it ends with the worker process that started
// it. Its log records go to the worker's log queue when one is given.
#pragma once

#include "db/models.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tsg::utils {
class CustomProcess;
}

namespace tsg::transcoding {

struct SimpleTranscoderArgs;

inline constexpr const char* CHILD_JOB_ENTRY = "transcoding.child_job";

struct ChildJobStart {
  std::string process_name;  // e.g. the transcoder's name
  std::string transcoder_type;
  nlohmann::json transcoder_args;  // SimpleTranscoderArgs::to_json()
  nlohmann::json db_locations;     // database file name to location
  nlohmann::json media_info;       // null when none
  nlohmann::json job_steps;        // null when none
  int log_queue_fd = -1;
};

// Starts the child of one row. Throws utils::ProcessStartError when it cannot.
std::shared_ptr<utils::CustomProcess> start_child_job(const ChildJobStart& start, const TranscodingJobModel& job);

// The row as it crosses to the child, and back.
nlohmann::json job_to_json(const TranscodingJobModel& job);
TranscodingJobModel job_from_json(const nlohmann::json& data);

}  // namespace tsg::transcoding
