// The storage scan report.
#include "agents/scanner/scan_report.h"

#include "agents/agent.h"
#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "cloud/objects/report.h"

#include <fmt/format.h>

#include <chrono>

namespace tsg::agent {

namespace {


// Counts the rows of the main and the files database, adds the figures the scan passes left in the
// report properties and sends the result to the cloud as one JSON body. update_storage_scan_report
// drives it: build_scan_report gathers the file statistics and the worker states, then the body
// goes out through the given client or a newly built one. Restart times are judged against the
// scanner's monotonic clock, so the history has to be recorded on that same clock.
constexpr double SCAN_REPORT_RESTART_WINDOW_SECONDS = 300;
// Used only in the message texts; it has to change together with the 300 seconds above, or the
// messages name the wrong span.
constexpr int SCAN_REPORT_RESTART_WINDOW_MINUTES = 5;

// The table name is pasted into the SQL because an identifier cannot be bound as a parameter, so
// callers pass model table names and not outside input.
int64_t scan_report_count_rows(Database& database, const std::string& table) {
  return database.query_int("SELECT COUNT(*) FROM \"" + table + "\"").value_or(0);
}

// Rows of files.db at or below a queued folder, plus the folder itself.
int64_t scan_report_missing_folder_rows(const std::string& folder_path) {
  // The closing slash keeps siblings apart: for the folder a/b, rows in a/b and a/b/c belong to
  // it, while rows in a/bc do not.
  const std::string prefix = folder_path + "/";
  const int64_t below =
      db_files
          .query_int("SELECT COUNT(*) FROM \"filemodel\" WHERE substr(\"directory_path\" || '/', 1, ?) = ?",
                     static_cast<int64_t>(prefix.size()), prefix)
          .value_or(0);
  // The query has no file type filter, so subfolders count like files, and a folder without rows
  // below it still counts as 1.
  return below + 1;
}

}  // namespace

nlohmann::json calculate_report_stats(bool checksum_calculation_required, bool debug) {
  const auto started = std::chrono::steady_clock::now();
  int64_t missing = 0;
  {
    auto st = db.connection().prepare("SELECT \"directory_path\", \"filename\", \"file_type\" FROM \"" +
                                      HandleMissingFileQueueModel::table().name + "\"");
    // A queued file counts as 1 at once. Folders are collected first and expanded after the queue
    // has been read, because each needs its own count in the files database.
    std::vector<std::string> folders;
    while (st.step()) {
      const std::string type = st.column_text(2);
      if (type == FILE_TYPE_FILE)
        ++missing;
      else if (type == FILE_TYPE_DIRECTORY)
        folders.push_back(join_relative_path(st.column_text(0), st.column_text(1)));
    }
    for (const auto& folder : folders) missing += scan_report_missing_folder_rows(folder);
  }

  int64_t total_files = 0, total_folders = 0, exported = 0, ingested = 0, await_checksum = 0, ingesting = 0,
          empty_files = 0;
  // Lets the database reduce the table to one row per combination of flags, so the loop sees a few
  // groups instead of each file. An empty checksum text counts as no checksum, and an unknown size
  // does not count as empty.
  auto st = db_files.connection().prepare(
      "SELECT \"ingest_revoked\", \"exported\", \"asset_id\" IS NOT NULL, "
      "(\"checksum\" IS NOT NULL AND \"checksum\" != ''), \"checksuming\", \"transferring\", \"file_type\", "
      "\"transferring_agent_name\", (\"size\" IS NOT NULL AND \"size\" = 0), COUNT(*) FROM \"filemodel\" "
      "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9");
  while (st.step()) {
    const bool revoked = st.column_int(0) != 0;
    const bool is_exported = st.column_int(1) != 0;
    const bool has_asset = st.column_int(2) != 0;
    const bool has_checksum = st.column_int(3) != 0;
    const bool calc_checksum = st.column_int(4) != 0;
    const bool transferring = st.column_int(5) != 0;
    const std::string file_type = st.column_text(6);
    const auto agent_name = st.column_optional_text(7);
    const bool empty = st.column_int(8) != 0;
    const int64_t count = st.column_int(9);
    // A missing and an empty agent name form separate groups in the query but are treated alike
    // here.
    const bool scanner_or_nobody = !agent_name || agent_name->empty() || *agent_name == constants::AGENT_NAME_SCANNER;

    bool excluded = false;
    // The first matching branch wins, so a file lands in one bucket at most: a group of 40 that is
    // exported and has an asset adds 40 to the total and to exported, and nothing to ingested.
    // Revoked files are left out of the total too.
    if (file_type == FILE_TYPE_FILE && !revoked) {
      total_files += count;
      if (is_exported)
        exported += count;
      else if (has_asset)
        ingested += count;
      else if (calc_checksum)
        await_checksum += count;
      else if (checksum_calculation_required && !has_checksum && transferring && scanner_or_nobody)
        await_checksum += count;
      else if (empty && !transferring)
        empty_files += count;
      else if (has_checksum && transferring)
        ingesting += count;
      else
        excluded = true;
    } else if (file_type == FILE_TYPE_DIRECTORY) {
      total_folders += count;
    }

    std::vector<std::string> flags;
    // Marks files that are in the total but in no bucket, so the buckets can add up to less than
    // the total. An example is a non-empty transferring file without a checksum while checksums
    // are not required.
    if (excluded) flags.push_back("excl");
    flags.push_back(file_type);
    if (revoked) flags.push_back("revoked");
    if (is_exported) flags.push_back("exported");
    if (empty) flags.push_back("empty");
    if (has_asset) flags.push_back("has_asset");
    if (has_checksum) flags.push_back("has_checksum");
    if (calc_checksum) flags.push_back("calc.checksum");
    if (transferring) flags.push_back("transferring");
    if (agent_name && !agent_name->empty()) flags.push_back(*agent_name);
    flags.push_back(std::to_string(count));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    agent_scan_report_log().info("{:.2f}:raw-report-data:{}", elapsed, fmt::join(flags, ":"));
  }
  (void)debug;
  return {{"total_files_number", total_files},
          {"total_folders_number", total_folders},
          {"exported_files_number", exported},
          {"ingested_files_number", ingested},
          {"await_checksum_files_number", await_checksum},
          {"ingesting_files_number", ingesting},
          {"empty_files_number", empty_files},
          {"missing_files", missing}};
}

nlohmann::json worker_process_statuses(const RestartHistory& proc_statuses, double now) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, times] : proc_statuses) {
    auto category = constants::WORKER_PROCESS_CATEGORIES.find(name);
    // A process without a category is left out of the report, however often it restarted.
    if (category == constants::WORKER_PROCESS_CATEGORIES.end()) continue;
    int64_t recent = 0;
    // With now at 1000 and restarts at 650, 750 and 990, the ages are 350, 250 and 10 seconds, so
    // two are recent and the worker is FAILING. An age of exactly 300 no longer counts.
    for (double t : times)
      if (now - t < SCAN_REPORT_RESTART_WINDOW_SECONDS) ++recent;
    std::string status = "OK", message;
    if (recent > 1) {
      status = "FAILING";
      // From 2 to 9 the message gives the number, from 10 on the word "multiple". A single restart
      // is only a WARNING, and none gives OK with an empty message.
      const std::string count = recent >= 10 ? std::string("multiple") : std::to_string(recent);
      message = fmt::format("{} restarted {} times in the last {} minutes", name, count, SCAN_REPORT_RESTART_WINDOW_MINUTES);
    } else if (recent == 1) {
      status = "WARNING";
      message = fmt::format("{} restarted in the last {} minutes", name, SCAN_REPORT_RESTART_WINDOW_MINUTES);
    }
    out.push_back({{"worker_name", name}, {"status", status}, {"category", category->second}, {"error_message", message}});
  }
  return out;
}

nlohmann::json build_scan_report(bool checksum_calculation_required, bool debug, const RestartHistory& proc_statuses,
                                 double now) {
  const nlohmann::json stats = calculate_report_stats(checksum_calculation_required, debug);
  const ReportProperties main = main_report_properties();
  const ReportProperties prio = prio_report_properties();
  const int64_t last_scan_time = main.get("last_scan_time");
  agent_scan_report_log().info("Last scan took less than {:.0f} second(s)", static_cast<double>(last_scan_time));

  // The two preview transcoders are not counted. The IS NULL test is needed because NOT IN yields
  // NULL for a missing transcoder id, which would drop those jobs from the count.
  const int64_t waiting_transcodes =
      db.query_int("SELECT COUNT(*) FROM \"" + TranscodingJobModel::table().name +
                       "\" WHERE \"job_status\" = 'Queued' AND (\"transcoder_id\" IS NULL OR \"transcoder_id\" NOT IN "
                       "(?, ?))",
                   Uuid(constants::FFMPEG_PREVIEW_TRANSCODER_ID).hex(),
                   Uuid(constants::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID).hex())
          .value_or(0);
  // Scanned files are summed over both scanners. The scan time and the skipped files come from the
  // main scanner alone, which is the one that runs the skipped-file check.
  return {
      {"ingested_files_uploads_number", scan_report_count_rows(db, FileUploadModel::table().name)},
      {"scanned_files_number", main.get("scanned_files_count") + prio.get("scanned_files_count")},
      {"ingested_files_number", stats["ingested_files_number"]},
      {"waiting_transcode_jobs_number", waiting_transcodes},
      {"total_files_number", stats["total_files_number"]},
      {"total_folders_number", stats["total_folders_number"]},
      {"exported_files_number", stats["exported_files_number"]},
      {"await_checksum_files_number", stats["await_checksum_files_number"]},
      {"ingesting_files_number", stats["ingesting_files_number"]},
      {"empty_files_number", stats["empty_files_number"]},
      {"faulty_files_number", scan_report_count_rows(db, FaultyFileModel::table().name)},
      {"missing_files_number", stats["missing_files"]},
      {"last_scan_time", last_scan_time},
      {"skipped_files_number", main.get("skipped_files_count")},
      {"worker_process_status", worker_process_statuses(proc_statuses, now)},
  };
}

void update_storage_scan_report(const std::string& local_storage_id, const std::string& app_id,
                                const std::string& tarnel_url, const std::string& auth_token,
                                bool checksum_calculation_required, bool debug, const RestartHistory& proc_statuses,
                                std::shared_ptr<AgentCloud> cloud) {
  // Built before a client is chosen, so both ways of sending carry the same body.
  const nlohmann::json body = build_scan_report(checksum_calculation_required, debug, proc_statuses, scanner_clocks().monotonic());
  if (cloud) {
    cloud->send_app_report(local_storage_id, body);
    return;
  }
  // Strips all slashes at the end, so a path appended with its own slash does not produce a double
  // one.
  std::string url = tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(app_id, url, auth_token);
  utils::send_app_report(api, local_storage_id, &agent_scan_report_log(), body);
}

// The checksum setting affects the figures: with it off, transferring files that have no checksum
// and are not being checksummed are no longer reported as awaiting one.
void send_scan_report(const Config& config, const RestartHistory& proc_statuses) {
  update_storage_scan_report(config.storage_id, config.app_id, config.tarnel_url, config.auth_token,
                             config.enable_checksum_calculation, config.debug, proc_statuses);
}

}  // namespace tsg::agent
