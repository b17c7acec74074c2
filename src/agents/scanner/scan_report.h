// The storage scan report: statistics of files.db and main.db, the worker
// restart statuses, and the report request. Runs in the supervisor's report
// thread over the process-wide databases (which must be open) and the report
// properties the scanners write.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::agent {

class AgentCloud;

// Restart history: process name -> monotonic times (seconds) of its last
// restarts, as the supervisor keeps it.
using RestartHistory = std::map<std::string, std::vector<double>>;

// The statistics map: total_files_number, total_folders_number,
// exported_files_number, ingested_files_number, await_checksum_files_number,
// ingesting_files_number, empty_files_number and missing_files. Each group of
// the grouped count is logged ("%.2f:raw-report-data:%s").
nlohmann::json calculate_report_stats(bool checksum_calculation_required = true, bool debug = false);

// The worker_process_status list: one map {worker_name, status, category,
// error_message} per process of the history that has a category, in the
// order of the map; restarts younger than 300 s at `now` count.
nlohmann::json worker_process_statuses(const RestartHistory& proc_statuses, double now);

// The whole report body (without the sender's host fields).
nlohmann::json build_scan_report(bool checksum_calculation_required, bool debug, const RestartHistory& proc_statuses,
                                 double now);

// Builds its own cloud client from the credentials (or uses `cloud`), and
// sends one scan report. Failures of the request are logged by the sender.
void update_storage_scan_report(const std::string& local_storage_id, const std::string& app_id,
                                const std::string& tarnel_url, const std::string& auth_token,
                                bool checksum_calculation_required, bool debug, const RestartHistory& proc_statuses,
                                std::shared_ptr<AgentCloud> cloud = nullptr);

// The supervisor's scan_report_sender: update_storage_scan_report over the configuration.
void send_scan_report(const Config& config, const RestartHistory& proc_statuses);

}  // namespace tsg::agent
