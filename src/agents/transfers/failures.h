// The failure wrappers of the download, upload and deletion jobs: any error
// escaping a job sets its cloud job (and parent) FAILED with the error's
// text, acknowledges the cloud queue entry as failed, removes temporary
// copies, resets archive status and fails the job's transfer step.
//
// The wrappers need the agent's cloud client (`agent.API`, AgentException
// when null) and its storage id. Cloud errors of the wrappers' own reports
// are logged and never replace the job's error, except a non-404 error while
// resetting archive status or the transfer step, which propagates instead.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/logging/logging.h"

namespace tsg {
class TarnelAPI;
class APIException;
}  // namespace tsg
namespace tsg::agent {
class Agent;
}

namespace tsg::transfers {

// The common failure report: the error to stderr; the job read and set
// FAILED (error text as `error_message` when not empty), then its parent;
// then `delete_job`. Cloud errors are logged ("Tarnel job<%s> update
// failed.", "Failed to delete failed transfer/deletion.").
void handle_failed_job(agent::Agent& agent, const std::string& job_id, const std::function<void()>& delete_job,
                       const std::exception_ptr& exception);

// Removes a transfer's temporary source (with its files and cloud objects)
// or, with move semantics, its source file set. Cloud errors are logged.
void delete_remote_file_set(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& file_set_id,
                            bool temporary_file_set_source = false, bool delete_source_file_set_after_download = false,
                            bool delete_remote_file_set_after_download = false);

// What each wrapper does after the wrapped call raised (the caught error is
// `exception`); the transfer ones rethrow it, the deletion one swallows it.
[[noreturn]] void on_transfer_to_job_failure(agent::Agent& agent, const std::string& job_id,
                                             const std::string& file_set_id, const nlohmann::json& transfer_record,
                                             const std::exception_ptr& exception);
[[noreturn]] void on_transfer_from_job_failure(agent::Agent& agent, const std::string& job_id,
                                               const std::string& file_set_id, const nlohmann::json& transfer_record,
                                               const std::exception_ptr& exception);
void on_deletion_job_failure(agent::Agent& agent, const std::string& job_id, const nlohmann::json& deletion_record,
                             const std::exception_ptr& exception);
// Deletes every cleanup row (filesetdeleteontransferfailuremodel) of the
// record's id in one transaction.
void delete_transfer_cleanup_rows(const nlohmann::json& transfer_record);

// Download entry (agent, job_id, file_set_id, transfer record, further arguments).
template <typename F>
auto fail_transfer_to_job_on_exception(F func) {
  return [func = std::move(func)](agent::Agent& agent, const std::string& job_id, const std::string& file_set_id,
                                  nlohmann::json& transfer_record, auto&&... rest) {
    try {
      return func(agent, job_id, file_set_id, transfer_record, std::forward<decltype(rest)>(rest)...);
    } catch (...) {
      on_transfer_to_job_failure(agent, job_id, file_set_id, transfer_record, std::current_exception());
    }
  };
}

// Upload entry, same arguments (`file_set_id` is the upload's source file set).
// Cleanup rows of the record are deleted whether the call succeeds or fails.
template <typename F>
auto fail_transfer_from_job_on_exception(F func) {
  return [func = std::move(func)](agent::Agent& agent, const std::string& job_id, const std::string& file_set_id,
                                  nlohmann::json& transfer_record, auto&&... rest) {
    struct Cleanup {
      const nlohmann::json& record;
      ~Cleanup() {
        try {
          delete_transfer_cleanup_rows(record);
        } catch (const std::exception& e) {
          logging::get_logger("transfers").error("Failed to delete transfer cleanup rows: {}", e.what());
        }
      }
    } cleanup{transfer_record};
    try {
      return func(agent, job_id, file_set_id, transfer_record, std::forward<decltype(rest)>(rest)...);
    } catch (...) {
      on_transfer_from_job_failure(agent, job_id, file_set_id, transfer_record, std::current_exception());
    }
  };
}

// Deletion entry (agent, job_id, deletion record, further arguments); never raises the job's error.
template <typename F>
auto fail_deletion_job_on_exception(F func) {
  return [func = std::move(func)](agent::Agent& agent, const std::string& job_id, nlohmann::json& deletion_record,
                                  auto&&... rest) -> void {
    try {
      func(agent, job_id, deletion_record, std::forward<decltype(rest)>(rest)...);
    } catch (...) {
      on_deletion_job_failure(agent, job_id, deletion_record, std::current_exception());
    }
  };
}

// Logs `on_error` at error level for an APIException.
void log_api_call_failure(const std::string& on_error);

// A wrapper factory: the wrapped function's result is dropped; true when it
// ran without a cloud error, false (with `on_error` logged) on an APIException.
template <typename F>
auto make_api_calls_and_return_boolean(std::string on_error, F func);

}  // namespace tsg::transfers

#include "core/exceptions.h"

namespace tsg::transfers {
template <typename F>
auto make_api_calls_and_return_boolean(std::string on_error, F func) {
  return [on_error = std::move(on_error), func = std::move(func)](auto&&... args) -> bool {
    try {
      func(std::forward<decltype(args)>(args)...);
      return true;
    } catch (const APIException&) {
      log_api_call_failure(on_error);
      return false;
    }
  };
}
}  // namespace tsg::transfers
