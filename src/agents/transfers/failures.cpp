/*
 * Turns an exception that escaped a transfer or deletion job into cloud and local state. The
 * handlers take the job's JSON record, reach the cloud through api_of and share handle_failed_job,
 * which fails the job and its parent and then runs a callback that removes the queue record. The
 * transfer handlers also remove remote file sets, reset archive status and fail the job step where
 * the record calls for it, and rethrow last, so a step that throws skips those after it. The
 * templates in the header enter the handlers from their catch blocks.
 */
#include "agents/transfers/failures.h"

#include "agents/agent.h"
#include "agents/transfers/queues.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/objects/storage.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"

#include <iostream>

namespace tsg::transfers {

using nlohmann::json;

namespace {


// Rethrowing is the way to look inside an exception_ptr. A null pointer reaches neither handler
// and gives an empty text, which makes handle_failed_job leave out error_message.
std::string error_text(const std::exception_ptr& exception) {
  try {
    if (exception) std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return {};
}

// The APIException handler stands before the std::exception one so that a cloud error gets its own
// label. A null pointer and a thrown object that is no std::exception both end as "Error".
std::string error_type(const std::exception_ptr& exception) {
  try {
    if (exception) std::rethrow_exception(exception);
  } catch (const APIException&) {
    return "APIException";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
  }
  return "Error";
}

bool flag(const json& record, const char* key) {
  // An absent key, a null and a value of another type, such as 1 or "true", all read as false, so
  // a delete flag takes effect only as a real JSON true.
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Sets FAILED_TO_ARCHIVE on the asset, then on its format; 404 logged, other errors raised.
void reset_archive_status(TarnelAPI& api, const json& record) {
  std::string asset_id = utils::string_field(record, "asset_id");
  std::string format_id = utils::string_field(record, "format_id");
  try {
    api.update_asset(asset_id, {{"archive_status", constants::ARCHIVE_STATUS_FAILED_TO_ARCHIVE}});
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
    transfers_log().error("Asset<{}> does not exist!", asset_id);
  }
  // The format has its own try block, so an asset that answered 404 does not keep the format from
  // being updated.
  try {
    json data = {{"archive_status", constants::ARCHIVE_STATUS_FAILED_TO_ARCHIVE}};
    api.update_format(asset_id, format_id, data);
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
    transfers_log().error("Asset format<{}> does not exist!", format_id);
  }
}

// Fails the record's `transfer_file` step; 404 logged, other errors raised.
void fail_transfer_step(TarnelAPI& api, const std::string& job_id, const json& record) {
  auto steps = record.find("job_steps");
  // A record without a job_steps object, or without a transfer_file id in it, has no step to fail
  // and is passed over without a cloud call.
  if (steps == record.end() || !steps->is_object()) return;
  std::string step_id = utils::string_field(*steps, "transfer_file");
  if (step_id.empty()) return;
  try {
    api.update_tarnel_job_step(job_id, step_id, {{"status", "FAILED"}, {"message", "Transfer raised error"}});
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
    transfers_log().error("Job<{}> does not exist!", job_id);
  }
}

}  // namespace

// The text is passed as an argument, not as the format string, so braces inside it are printed as
// they are.
void log_api_call_failure(const std::string& on_error) { transfers_log().error("{}", on_error); }

void handle_failed_job(agent::Agent& agent, const std::string& job_id, const std::function<void()>& delete_job,
                       const std::exception_ptr& exception) {
  std::string text = error_text(exception);
  std::cerr << "Traceback (most recent call last):\n" << error_type(exception) << ": " << text << std::endl;
  json fields = {{"status", constants::TARNEL_JOB_STATUS_FAILED}};
  if (!text.empty()) fields["error_message"] = text;
  TarnelAPI& api = api_of(agent);
  if (!job_id.empty()) {
    std::optional<std::string> parent_id;
    bool updated = false;
    try {
      // The job is read first because parent_id comes from this answer. If the read or the update
      // raises, updated stays false and the parent is left alone too.
      json job = api.get_tarnel_job(job_id);
      api.update_tarnel_job(job_id, fields);
      updated = true;
      if (job.is_object()) {
        std::string parent = utils::string_field(job, "parent_id");
        if (!parent.empty()) parent_id = parent;
      }
    } catch (const APIException&) {
      transfers_log().error("Tarnel job<{}> update failed.", job_id);
    } catch (const utils::HttpTimeoutError&) {
      transfers_log().error("Tarnel job<{}> update failed.", job_id);
    }
    // The parent gets the same fields, error text included. Its own try block keeps a failure here
    // from stopping delete_job below.
    if (updated && parent_id) {
      try {
        api.update_tarnel_job(*parent_id, fields);
      } catch (const APIException&) {
        transfers_log().error("Tarnel job<{}> update failed.", job_id);
      } catch (const utils::HttpTimeoutError&) {
        transfers_log().error("Tarnel job<{}> update failed.", job_id);
      }
    }
  }
  // This runs even when the job id is empty or the updates above failed with a logged error,
  // because the queue record has to go in those cases as well.
  try {
    delete_job();
  } catch (const APIException&) {
    transfers_log().error("Failed to delete failed transfer/deletion.");
  }
}

void delete_remote_file_set(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& file_set_id,
                            bool temporary_file_set_source, bool delete_source_file_set_after_download,
                            bool delete_remote_file_set_after_download) {
  // The temporary case wins: with temporary_file_set_source and
  // delete_source_file_set_after_download both true, only the temporary file set call is made.
  // With all three flags false nothing is deleted.
  if (delete_remote_file_set_after_download || temporary_file_set_source) {
    try {
      tarnel_api.delete_files_for_temporary_file_set(asset_id, file_set_id, true);
    } catch (const APIException&) {
      transfers_log().error("Failed to delete temporary file set<{}> of asset<{}>", file_set_id, asset_id);
    }
  } else if (delete_source_file_set_after_download) {
    try {
      tarnel_api.delete_file_set(asset_id, file_set_id, true);
    } catch (const APIException&) {
      transfers_log().error("Failed to delete file set<{}> of asset<{}>", file_set_id, asset_id);
    }
  }
}

void on_transfer_to_job_failure(agent::Agent& agent, const std::string& job_id, const std::string& file_set_id,
                                const json& record, const std::exception_ptr& exception) {
  TarnelAPI& api = api_of(agent);
  std::string transfer_id = utils::string_field(record, "id");
  bool elevated = flag(record, "elevated");
  handle_failed_job(
      agent, job_id,
      [&] { tarnel::delete_transfer_to_record(api, agent.local_storage_id, transfer_id, !elevated, true, true); },
      exception);
  // A moved source file set is kept when the copy failed.
  delete_remote_file_set(api, utils::string_field(record, "asset_id"), file_set_id,
                         flag(record, "temporary_file_set_source"), false,
                         flag(record, "delete_remote_file_set_after_download"));
  transfers_log().error("Download failed: {}", error_text(exception));
  if (utils::string_field(record, "transfer_type") == "ARCHIVE") reset_archive_status(api, record);
  fail_transfer_step(api, job_id, record);
  std::rethrow_exception(exception);
}

void on_transfer_from_job_failure(agent::Agent& agent, const std::string& job_id, const std::string&,
                                  const json& record, const std::exception_ptr& exception) {
  TarnelAPI& api = api_of(agent);
  std::string transfer_id = utils::string_field(record, "id");
  // The upload's remote file set is not taken from the argument but from the cleanup row stored
  // for this transfer, the one with the lowest id if there are several. The row is still there
  // because the Cleanup object in fail_transfer_from_job_on_exception deletes it only after this
  // handler has left. An id that does not parse, or no row, skips the remote deletion.
  if (auto id = Uuid::parse(transfer_id)) {
    auto row = db.select_first<FileSetDeleteOnTransferFailureModel>("WHERE \"transfer_id\" = ? ORDER BY \"id\"",
                                                                    id->hex());
    if (row)
      delete_remote_file_set(api, row->asset_id.str(), row->file_set_id.str(),
                             flag(record, "temporary_file_set_source"),
                             flag(record, "delete_source_file_set_after_download"),
                             flag(record, "delete_remote_file_set_after_download"));
  }
  handle_failed_job(
      agent, job_id,
      [&] { tarnel::delete_transfer_from_record(api, agent.local_storage_id, transfer_id, false, true, true); },
      exception);
  transfers_log().error("Upload failed: {}", error_text(exception));
  fail_transfer_step(api, job_id, record);
  if (utils::string_field(record, "transfer_type") == "ARCHIVE") reset_archive_status(api, record);
  std::rethrow_exception(exception);
}

void on_deletion_job_failure(agent::Agent& agent, const std::string& job_id, const json& record,
                             const std::exception_ptr& exception) {
  TarnelAPI& api = api_of(agent);
  // Nothing is rethrown after this report, so the deleter can go on with its next record.
  handle_failed_job(
      agent, job_id,
      [&] {
        tarnel::delete_file_deletion_record(api, agent.local_storage_id, utils::string_field(record, "id"),
                                            utils::string_field(record, "file_id"));
      },
      exception);
  transfers_log().error("Deletion failed: {}", error_text(exception));
}

void delete_transfer_cleanup_rows(const json& transfer_record) {
  auto id = Uuid::parse(utils::string_field(transfer_record, "id"));
  if (!id) return;
  ExecuteAtomic tx(db, FileSetDeleteOnTransferFailureModel::table(), "delete");
  // The id is bound in its hex form, as in the lookup of on_transfer_from_job_failure, so both
  // statements match the same rows.
  tx.connection().execute("DELETE FROM \"filesetdeleteontransferfailuremodel\" WHERE \"transfer_id\" = ?",
                          id->hex());
  tx.commit();
}

}  // namespace tsg::transfers
