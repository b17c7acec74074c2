// The upload-skip decision: whether an equal copy of a local file already
// sits on the target cloud storage.
#include <algorithm>
#include <map>
#include <set>

#include "db/database.h"
#include "core/storage_errors.h"
#include "storage/remote_file.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

using nlohmann::json;
using remote_storage::RemoteStorageException;

namespace {

constexpr int CANDIDATES_PER_PAGE = 100;

using Decision = std::pair<bool, std::optional<json>>;

struct SkipDecision {
  TarnelAPI& api;
  const FileModel& file;
  const std::string& remote_storage_id;
  bool match_exact_path;
  const std::optional<std::string>& match_format_id;
  const std::optional<std::string>& match_original_name;
  remote_storage::RemoteFile target;
  std::string path;

  // Ids of the candidates of the query pages (the first ones count for the
  // earlier-upload rows), then of every earlier upload looked at.
  std::vector<std::string> seen;
  std::map<std::string, std::optional<json>> earlier_records;

  bool was_seen(const std::string& id) const {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return same_id(s, id); });
  }

  void mark_missing(const json& record) {
    app_log().warning("{}:{}:{}:Closed remote file is missing! Update file status to MISSING!", path,
                  utils::any_text_field(record, "asset_id"), utils::any_text_field(record, "id"));
    api.update_file(utils::any_text_field(record, "asset_id"), utils::any_text_field(record, "id"), nullptr,
                    {{"status", "MISSING"}});
  }

  bool object_present(const json& record) {
    const json size = record.value("size", json());
    return remote_storage::object_already_present_on_remote_storage(
        api, utils::any_text_field(record, "url"), size.is_number_integer() ? size.get<long long>() : -1,
        remote_storage_id, utils::any_text_field(record, "directory_path"), utils::any_text_field(record, "name"),
        false, 10, false);
  }

  // Steps of one candidate; a decision ends the search.
  std::optional<Decision> consider(const json& candidate, const json& query, std::optional<json>& current) {
    try {
      json record;
      try {
        record = api.get_asset_file(utils::any_text_field(candidate, "asset_id"),
                                    utils::any_text_field(candidate, "id"), {404}, "inline", true);
      } catch (const APIException& e) {
        if (status_of(e) == 404) return std::nullopt;
        throw;
      }
      current = record;
      const std::string status = utils::any_text_field(record, "status");
      if (utils::any_text_field(record, "directory_path") == target.directory_path &&
          utils::any_text_field(record, "name") == target.filename) {
        app_log().warning("{}:Found remote file on the destination path: {}", path,
                      log_file_response_helper(record).dump());
        app_log().warning("{}:{}:{}:File is {}.", path, utils::any_text_field(record, "asset_id"),
                          utils::any_text_field(record, "id"), status);
        validate_remote_file_against_local_file_record(record, file);
        bool skip = status != "OPEN" && status != "FAILED" && status != "MISSING";
        if (skip) {
          if (object_present(record)) {
            app_log().info("{}:{}:{}:Remote file match found.", path, utils::any_text_field(record, "asset_id"),
                       utils::any_text_field(record, "id"));
          } else {
            mark_missing(record);
            skip = false;
          }
        }
        return Decision{skip, record};
      }

      bool skip = false;
      if (status == "CLOSED" && utils::any_text_field(record, "file_set_status") != "DELETED" &&
          utils::any_text_field(record, "format_status") != "DELETED") {
        bool fails = false;
        if (match_exact_path &&
            (utils::any_text_field(record, "directory_path") != target.directory_path ||
             utils::any_text_field(record, "original_name") != file.filename ||
             !same_id(utils::any_text_field(record, "format_id"), file.format_id)))
          fails = true;
        if (!fails) {
          std::optional<std::string> version;
          if (!target.version_id.empty()) version = target.version_id;
          fails = check_file_field_mismatch("format_id", match_format_id, record) ||
                  check_file_field_mismatch("original_name", match_original_name, record) ||
                  check_file_field_mismatch("version_id", version, record);
        }
        if (fails) {
          app_log().info("{}:Validation failed query:{}, file:{}", path, query.dump(),
                     log_file_response_helper(record).dump());
        } else if (object_present(record)) {
          app_log().info("{}:Found closed remote file: {}", path, logging::remove_url_fields(record).dump());
          try {
            validate_remote_file_against_local_file_record(record, file);
            skip = true;
          } catch (const remote_storage::RemoteFileValidationError& e) {
            app_log().error("{}:{}:{}:Validation failed {}", path, utils::any_text_field(record, "asset_id"),
                        utils::any_text_field(record, "id"), e.what());
          }
        } else {
          mark_missing(record);
        }
      }
      if (skip) {
        app_log().info("{}:{}:{}:Remote file match found", path, utils::any_text_field(record, "asset_id"),
                       utils::any_text_field(record, "id"));
        return Decision{true, record};
      }
      app_log().info("{}:Found remote file: {}", path, log_file_response_helper(record).dump());
      return std::nullopt;
    } catch (RemoteStorageException& e) {
      e.file_response_json = current;
      throw;
    }
  }

  // The record of an earlier upload, read once per decision; absent for a
  // 403 or 404.
  std::optional<json> earlier_record(const std::string& remote_file_id) {
    auto it = earlier_records.find(remote_file_id);
    if (it != earlier_records.end()) return it->second;
    std::optional<json> record;
    try {
      record = api.retry_500().get_asset_file(id_text(file.asset_id), remote_file_id, {403, 404});
    } catch (const APIException& e) {
      if (status_of(e) != 403 && status_of(e) != 404) throw;
    }
    earlier_records[remote_file_id] = record;
    return record;
  }

  // Local rows of earlier uploads of the same content, as one-record pages
  // per query (see the header).
  std::optional<Decision> earlier_uploads(const std::vector<json>& queries, std::optional<json>& current) {
    if (!file.asset_id || !file.checksum || file.checksum->empty()) return std::nullopt;
    const std::vector<std::string> first_seen(seen.begin(),
                                              seen.begin() + std::min<size_t>(seen.size(), CANDIDATES_PER_PAGE));
    auto rows_after = [&](int64_t last_row_id) {
      return db_files.select<FileModel>(
          "WHERE \"asset_id\" = ? AND \"checksum\" = ? AND \"id\" != ? AND \"remote_file_id\" IS NOT NULL AND "
          "\"id\" > ? ORDER BY \"id\" LIMIT ?",
          file.asset_id->hex(), *file.checksum, file.id, last_row_id, CANDIDATES_PER_PAGE);
    };
    auto not_in_first_seen = [&](const FileModel& row) {
      const std::string id = id_text(row.remote_file_id);
      return std::none_of(first_seen.begin(), first_seen.end(), [&](const std::string& s) { return same_id(s, id); });
    };
    // Any row at all?
    bool any = false;
    for (int64_t last = 0;;) {
      auto rows = rows_after(last);
      if (rows.empty()) break;
      if (std::any_of(rows.begin(), rows.end(), not_in_first_seen)) {
        any = true;
        break;
      }
      last = rows.back().id;
    }
    if (!any) return std::nullopt;

    for (const auto& query : queries) {
      for (int64_t last = 0;;) {
        auto rows = rows_after(last);
        if (rows.empty()) break;
        last = rows.back().id;
        for (const auto& row : rows) {
          const std::string remote_file_id = id_text(row.remote_file_id);
          if (was_seen(remote_file_id)) continue;
          std::optional<json> record = earlier_record(remote_file_id);
          if (!record) {
            seen.push_back(remote_file_id);
            continue;
          }
          if (!same_id(utils::any_text_field(*record, "storage_id"), remote_storage_id)) continue;
          bool matches = true;
          for (auto it = query.begin(); it != query.end(); ++it) {
            const std::string want = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
            const std::string have = utils::any_text_field(*record, it.key());
            if (have != want) {
              app_log().debug("{}:File excluded by field {} != {}: {}", path, have, want, it.key());
              matches = false;
              break;
            }
          }
          if (!matches) continue;
          seen.push_back(remote_file_id);
          if (auto decision = consider(*record, query, current)) return decision;
        }
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::pair<bool, std::optional<json>> skip_upload_for_already_uploaded_file(
    TarnelAPI& api, const FileModel& file, const std::string& remote_storage_id,
    const std::optional<std::string>& remote_path, const std::string& remote_storage_method, bool match_exact_path,
    bool auto_generate_filename_for_remote_upload, const std::string& local_storage_id,
    const std::optional<std::string>& match_format_id, const std::optional<std::string>& match_original_name,
    const std::optional<std::string>& destination_name) {
  const std::string path = file.full_path();
  if (!file.checksum || file.checksum->empty()) {
    app_log().info("{}:Local file checksum not provided! Skipping upload file discovery.", path);
    return {false, std::nullopt};
  }
  SkipDecision decision{api,
                        file,
                        remote_storage_id,
                        match_exact_path,
                        match_format_id,
                        match_original_name,
                        remote_storage::prepare_remote_file(file, remote_path, remote_storage_method, destination_name),
                        path,
                        {},
                        {}};
  const auto& target = decision.target;

  std::vector<json> queries;
  if (!auto_generate_filename_for_remote_upload)
    queries.push_back({{"directory_path", target.directory_path}, {"name", target.filename}});
  json by_content = {{"asset_id", id_text(file.asset_id)}, {"status", "CLOSED"}, {"checksum", *file.checksum}};
  if (match_exact_path) {
    by_content["directory_path"] = target.directory_path;
    by_content["original_name"] = file.filename;
    by_content["format_id"] = id_text(file.format_id);
  }
  if (match_format_id) by_content["format_id"] = *match_format_id;
  if (match_original_name) by_content["original_name"] = *match_original_name;
  queries.push_back(by_content);

  std::optional<json> current;
  for (const auto& query : queries) {
    json options = query;
    options["per_page"] = CANDIDATES_PER_PAGE;
    for (const auto& candidate : page_objects(api.get_storage_files(remote_storage_id, {}, options))) {
      decision.seen.push_back(utils::any_text_field(candidate, "id"));
      if (auto d = decision.consider(candidate, query, current)) return *d;
    }
  }
  if (!match_exact_path)
    if (auto d = decision.earlier_uploads(queries, current)) return *d;

  app_log().info("{}:Remote file match not found", path);
  return {false, std::nullopt};
}

}  // namespace tsg::tarnel
