// The file worker's collection sync thread: the root collection check, the
// map step, the deletions, the unmap of objects added in the cloud and the
// progress of re-map jobs.
#include "agents/file_worker/file_worker.h"

#include "agents/collection_mapper/mapper.h"
#include "agents/collection_mapper/records.h"
#include "agents/file_worker/collection_queues.h"
#include "agents/helpers.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/collection.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/objects/search.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>

namespace tsg::agent {

namespace {

// The logger is built on the first call and shared by later ones, so no static initialisation
// order between source files matters.
const logging::Logger& sync_log() {
  static const logging::Logger logger("agent.file_worker.collections");
  return logger;
}

// The table name is formatted into the text because SQL takes bound values but no bound
// identifiers. An empty answer counts as 0.
int64_t count_rows(const TableInfo& table) {
  return db.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", table.name)).value_or(0);
}

// Measured on the steady clock, so a change of the system time during a step cannot distort the
// logged duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void delete_map_request(const CollectionMapRequestModel& request) { db.atomic_delete_instance(request); }

// One statement for a chunk of requests: a commit per request costs its own
// journal sync on disk.
void delete_map_requests(const std::vector<CollectionMapRequestModel>& requests) {
  if (requests.empty()) return;
  std::string marks;
  // Builds one placeholder per request, so three requests give "?,?,?". The number of marks has to
  // equal the number of ids bound below.
  for (size_t i = 0; i < requests.size(); ++i) marks += i ? ",?" : "?";
  auto st = db.connection().prepare(
      fmt::format("DELETE FROM \"{}\" WHERE \"id\" IN ({})", CollectionMapRequestModel::table().name, marks));
  // SQL parameters are numbered from 1 while the vector starts at 0, hence the shift.
  for (size_t i = 0; i < requests.size(); ++i) st.bind(static_cast<int>(i) + 1, requests[i].id);
  st.step();
}

// The re-map record's counters, each absent when missing or unreadable.
struct RemapCounters {
  // Absence is kept apart from zero because the callers choose different defaults: 0 while a job
  // is being reported as running, 100 when it is being finished.
  std::optional<int64_t> total, processed;
};
// A missing data_value is read as an empty object, and a value that is not an integer leaves its
// counter absent. Malformed JSON makes the parse throw, which is swallowed here, so a damaged
// record yields two absent counters instead of ending the pass.
RemapCounters remap_counters(const ProgressRecord& record) {
  RemapCounters c;
  try {
    auto data = nlohmann::json::parse(record.data_value.value_or("{}"));
    if (data.contains("progress_total") && data["progress_total"].is_number_integer())
      c.total = data["progress_total"].get<int64_t>();
    if (data.contains("progress_processed") && data["progress_processed"].is_number_integer())
      c.processed = data["progress_processed"].get<int64_t>();
  } catch (const nlohmann::json::exception&) {
  }
  return c;
}

}  // namespace

// A non-empty root_collection_id wins. Otherwise the id comes from the CollectionModel row whose
// external id is derived from local_storage_id. The storage id must parse as a UUID, since the
// query compares its hex form. Callers have to handle the absent result: the root check returns
// quietly, and the map step stops if mapping is enabled.
std::optional<std::string> FileWorkerAgent::mirror_root_collection_id() {
  if (root_collection_id && !root_collection_id->empty()) return root_collection_id;
  auto storage = Uuid::parse(local_storage_id);
  if (!storage) return std::nullopt;
  auto row = db.select_first<CollectionModel>("WHERE \"external_id\" = ? AND \"local_storage_id\" = ?",
                                              mapper::get_collection_external_id(local_storage_id), storage->hex());
  if (!row) return std::nullopt;
  return row->collection_id.str();
}

// --- thread --------------------------------------------------------------------------------------

void FileWorkerAgent::begin_sync_collection_map() {
  if (!API) return;
  // While a pass is still running no second thread is started; skip_sleep_event is set instead.
  // This keeps the queues with a single consumer.
  if (sync_alive_ && sync_alive_->load()) {
    skip_sleep_event.set();
    return;
  }
  // Runs on the calling thread before the new one exists. A cloud failure that the check rethrows
  // therefore leaves the sync thread unstarted.
  confirm_root_collection_exists();
  start_thread(sync_collection_map_thread, sync_alive_, "sync_collection_map", [this] { sync_collection_map(); });
}

void FileWorkerAgent::sync_collection_map() {
  // The counts cost a query per table, so they are taken in debug mode and skipped otherwise.
  if (config->debug) {
    sync_log().debug("remove collection mappings queue: {}", count_rows(NonLocalCollectionUnMapRequestModel::table()));
    sync_log().debug("delete collections queue: {}", count_rows(DeleteCollectionModel::table()));
    sync_log().debug("create collection mappings queue: {}", count_rows(CollectionMapRequestModel::table()));
  }
  // The order matters. Setting the totals moves re-map records into the processing state, so the
  // processed counters of this same pass can be reported for them. The map step raises those
  // counters before they are reported, and finishing comes last because it looks at what the map
  // step left in the queue. A stop request is honoured between steps, and an exception from one
  // step skips the rest of the pass.
  const std::function<void()> steps[] = {
      [this] { handle_agent_actions__abort_collection_map(100); },
      [this] { update_jobs_progress_total(); },
      [this] { unmap_remote_collections(5); },
      [this] { delete_collections(10, 7); },
      [this] { create_collection_mappings(50, 500); },
      [this] { update_jobs_progress_processed(); },
      [this] { finish_remapping_jobs(); },
  };
  for (const auto& step : steps) {
    if (stop_requested()) return;
    step();
  }
}

void FileWorkerAgent::confirm_root_collection_exists(bool force) {
  if (!enable_collection_directory_mapping || !API) return;
  // A clock can be supplied through steady_clock_now, which lets the interval be exercised without
  // waiting for it.
  const auto now = steady_clock_now ? steady_clock_now() : std::chrono::steady_clock::now();
  if (!force && root_collection_last_check &&
      std::chrono::duration<double>(now - *root_collection_last_check).count() < root_collection_check_interval)
    return;
  // The time is noted before the request is made, so a failed check also waits the full interval
  // before the next one, unless it is forced.
  root_collection_last_check = now;
  auto root = mirror_root_collection_id();
  if (!root) return;
  try {
    auto collection = API->get_collection(*root, {404});
    if (utils::any_text_field(collection, "status") == constants::COLLECTION_STATUS_DELETED)
      request_agent_restart("Root collection is deleted");
  } catch (const APIException& e) {
    // These two statuses are treated as passing conditions: they say nothing about the collection
    // itself, so no restart is requested and the next due check asks again.
    if (e.status_code == 502 || e.status_code == 429) {
      sync_log().warning("Root collection request failed: {}", e.what());
      return;
    }
    if (e.status_code == 404) {
      request_agent_restart("Root collection is purged");
      return;
    }
    // Other failures go on to the caller, since they neither prove the root gone nor count as
    // passing.
    throw;
  }
}

// --- map requests --------------------------------------------------------------------------------

void FileWorkerAgent::create_collection_mappings(int limit, int bulk_limit) {
  const auto start = std::chrono::steady_clock::now();
  auto root = mirror_root_collection_id();
  // A missing root stops the step just when mapping is enabled. With mapping disabled the step
  // goes on without one, so that the handler below can empty the queue.
  if (enable_collection_directory_mapping && !root) {
    sync_log().warning("Root collection not found! Collection mapping skipped.");
    return;
  }
  mapper::FilePathCollectionMapper collection_mapper(mount_point, local_storage_id, root.value_or(""), access_group_id,
                                                     acl_template_id, *API, enable_directory_assets);
  std::optional<collection_queues::RequestFilters> filters;
  if (auto exclude = get_exclude_unmounted_scan_directories_expression())
    filters = collection_queues::RequestFilters{exclude->sql, exclude->params};
  collection_queues::CollectionMapRequestsConsumer consumer(filters);
  // Counts are gathered per job and written once after the query. A stop request merely ends the
  // query, so the work done until then is still recorded.
  std::map<std::string, int64_t> job_counts;
  int64_t seen = 0, mapped = 0;
  auto can_map = [this](const FileModel& f) { return can_map_file_to_collection(*this, f, true); };

  // The limit and bulk_limit are checked against the same count of requests handed out by the
  // consumer. With 50 and 500, a folder followed by 60 of its files makes 61, so the outer query
  // ends after that folder, while the bulk loop may go on up to 500.
  consumer.query_collection_map_requests(limit, [&](CollectionMapRequestModel& request) {
    ++seen;
    // Returning false here ends the query with the request still in the table, so a later pass can
    // take it up.
    if (stop_requested()) return false;
    if (!enable_collection_directory_mapping) {
      sync_log().info("Collection directory map disabled");
      delete_map_request(request);
      return true;
    }
    const std::string path = get_mount_absolute_path(*this, request.directory_path, request.filename);
    auto row = db_files.select_first<FileModel>(
        "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", request.directory_path,
        request.filename, request.file_type);
    if (!row) {
      sync_log().warning("Could not find the file '{}'", path);
      delete_map_request(request);
      utils::log_file_path_errors(path);
      return true;
    }
    if (!can_map_file_to_collection(*this, *row)) {
      delete_map_request(request);
      utils::log_file_path_errors(path);
      return true;
    }
    // The error_code form keeps a filesystem error from throwing. An error and a missing path
    // differ in the log line alone; in both cases the request is dropped.
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec || !exists) {
      if (ec)
        sync_log().warning("{}:Failed to access path: {}", path, ec.message());
      else
        sync_log().warning("{}:Path not found, skip collection mapping", path);
      delete_map_request(request);
      utils::log_file_path_errors(path);
      return true;
    }
    // Chooses the folder whose queued files follow in bulk. A file in "a" gives "a", so its
    // siblings follow; a directory "b" in "a" gives its own full path, so its children follow.
    std::string bulk_directory = row->directory_path;
    if (row->file_type == constants::FILE_TYPE_DIRECTORY) {
      bulk_directory = row->full_path();
      // The children are queued before the folder is mapped, so the bulk loop below can already
      // find its files in this pass. They stay queued even if mapping the folder fails.
      collection_queues::schedule_children_map(bulk_directory, request.job_id, static_cast<int>(request.priority),
                                               can_map);
    }
    try {
      collection_mapper.map_path_to_collection(*row);
    } catch (const mapper::FilePathCollectionMapFailed& e) {
      sync_log().warning("{}:collection map request failed: {}", path, e.what());
      // A failed request inside the scan directories stays queued for a later pass; outside them
      // it is dropped, as retrying would serve nothing. It cannot loop within this pass, because
      // the consumer hands out each request once.
      if (!inside_scan_directories(*this, path)) {
        sync_log().info("{}:Skip collection mapping", path);
        delete_map_request(request);
      }
      utils::log_file_path_errors(path);
      return true;
    }
    ++mapped;
    const std::string job = request.job_id.value_or("");
    ++job_counts[job];
    // Deleted after the mapping succeeded, so an interruption in between leaves the request queued
    // instead of losing it.
    delete_map_request(request);

    // The files queued in the same folder follow in bulk.
    const std::string folder_path = get_mount_absolute_path(*this, bulk_directory, "");
    // Ends when the consumer has nothing more for this folder or bulk_limit is reached. Chunks
    // that failed and stayed queued are not handed out again, so they cannot keep the loop alive.
    // A stop request ends the outer query as well.
    for (;;) {
      if (stop_requested()) return false;
      auto bulk = consumer.query_collection_map_requests_by_directory_path(bulk_directory, constants::FILE_TYPE_FILE,
                                                                           bulk_limit);
      if (bulk.empty()) break;
      seen += static_cast<int64_t>(bulk.size());
      // Works in chunks of 100, with the end clamped to the size: 250 requests give chunks of 100,
      // 100 and 50. A mapping failure thus affects one chunk, and the delete statement stays at
      // 100 ids or fewer.
      for (size_t i = 0; i < bulk.size(); i += 100) {
        std::vector<CollectionMapRequestModel> chunk(
            bulk.begin() + static_cast<std::ptrdiff_t>(i),
            bulk.begin() + static_cast<std::ptrdiff_t>(std::min(bulk.size(), i + 100)));
        std::vector<FileModel> files;
        // Requests without a local row add no file but remain part of the chunk. If 3 of 100 have
        // none, 97 files are mapped, while all 100 requests are counted and deleted.
        for (const auto& r : chunk) {
          auto f = db_files.select_first<FileModel>(
              "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", r.directory_path, r.filename,
              r.file_type);
          if (f) files.push_back(std::move(*f));
        }
        try {
          if (!files.empty()) collection_mapper.map_path_to_collection_in_bulk(bulk_directory, files);
        } catch (const mapper::FilePathCollectionMapFailed& e) {
          sync_log().warning("{}:bulk:collection map request failed: {}", folder_path, e.what());
          // The chunk fails or succeeds as a whole. Inside the scan directories its requests stay
          // queued for a later pass, and the loop carries on with the next chunk.
          if (!inside_scan_directories(*this, folder_path)) {
            sync_log().info("{}:bulk:Skip collection mapping", folder_path);
            delete_map_requests(chunk);
          }
          continue;
        }
        job_counts[job] += static_cast<int64_t>(chunk.size());
        mapped += static_cast<int64_t>(chunk.size());
        delete_map_requests(chunk);
      }
    }
    return true;
  });

  // Requests without a job were gathered under the empty key, which has no progress record to
  // raise.
  for (const auto& [job, count] : job_counts)
    if (!job.empty()) utils::JobProgressRecorder::increase_progress_processed(job, count);
  const std::string line =
      fmt::format("{:.2f}:Map folders to collections finished {}:{}", seconds_since(start), seen, mapped);
  if (seen > 0)
    sync_log().info("{}", line);
  else
    sync_log().debug("{}", line);
}

// --- deletions -----------------------------------------------------------------------------------

void FileWorkerAgent::delete_collections(int limit, int retry_limit) {
  const auto start = std::chrono::steady_clock::now();
  // Directory rows sort before file rows, so a folder's collection is dealt with before single
  // files taken out of collections. The limit counts rows, not collections; several rows may share
  // one.
  auto rows = db.select<DeleteCollectionModel>(
      "ORDER BY \"file_type\" ASC, \"system_priority\" ASC, \"id\" ASC LIMIT ?", static_cast<int64_t>(limit));
  if (rows.empty()) return;
  std::vector<std::string> ids;
  // Each collection is asked for once, in the order of its first row.
  for (const auto& r : rows)
    if (std::find(ids.begin(), ids.end(), r.collection_id.str()) == ids.end()) ids.push_back(r.collection_id.str());
  // One search replaces a request per row. Ids that the search does not return are fetched singly
  // below. The keys are normalised through Uuid so that they match the text form of
  // row.collection_id.
  std::map<std::string, nlohmann::json> found;
  for (const auto& c : tarnel::page_objects(tarnel::collections_search(*API, ids, 1, 10))) {
    auto id = Uuid::parse(utils::any_text_field(c, "id"));
    if (id) found[id->str()] = c;
  }

  int cleaned = 0;
  // Settles a collection for good: its id goes into the cache, its deletion rows go from the queue
  // and its local model is removed. Rows of the same collection later in this loop are then
  // skipped through the cache.
  auto clean_up = [&](const std::string& collection_id) {
    collection_queues::cache_deleted_collection_id(collection_id);
    cleaned += collection_queues::bulk_delete_collection_delete_records_by_collection_id(collection_id);
    mapper::delete_collection_model(collection_id);
  };
  auto parents_deleted = [&](const nlohmann::json& collection) {
    auto parent_ids = mapper::unite_local_and_remote_parent_ids(collection);
    return !parent_ids.empty() && tarnel::contains_deleted_collections_cached(*API, parent_ids);
  };

  for (auto& row : rows) {
    if (stop_requested()) break;
    const std::string collection_id = row.collection_id.str();
    const std::string path = get_mount_absolute_path(*this, row.directory_path, row.filename);
    // The row itself is not touched. If this pass settled the collection, the row is already gone
    // from the table; one queued since then waits until the id has left the cache.
    if (collection_queues::can_skip_collection_deletion(collection_id)) {
      sync_log().info("{}:{}:Collection already inside Recycle Bin", path, collection_id);
      continue;
    }
    const std::string asset_id = row.asset_id ? row.asset_id->str() : std::string("None");
    sync_log().info("{}:Process delete collection <{}> (asset<{}>;content<{}>){}", path, collection_id, asset_id,
                    row.delete_collection_content ? "True" : "False", row.retry_log_text());
    bool retry = false;
    try {
      nlohmann::json collection;
      auto it = found.find(collection_id);
      if (it != found.end()) {
        collection = it->second;
      } else {
        try {
          collection = API->get_collection(collection_id, {404});
        } catch (const APIException& e) {
          if (e.status_code != 404) throw;
          sync_log().info("{}:Collection already deleted", path);
          clean_up(collection_id);
          // The null value steers past the branches below, since everything for this collection
          // has just been settled.
          collection = nullptr;
        }
      }
      if (collection.is_null()) {
        // Gone already.
      } else if (utils::any_text_field(collection, "status") == constants::COLLECTION_STATUS_DELETED) {
        sync_log().info("{}:Collection already deleted", path);
        clean_up(collection_id);
      } else if (row.delete_collection_content) {
        // A content row only ever takes the asset out of the collection.
        if (parents_deleted(collection)) {
          sync_log().info("{}:{}:File inside deleted collection, skip delete request.", path, collection_id);
          clean_up(collection_id);
        } else if (row.asset_id) {
          // A temporary model carries the row's key fields into the check for other local files
          // with the same asset in the same collection. The asset is taken out when neither that
          // check nor the archive check holds it back.
          FileModel file;
          file.directory_path = row.directory_path;
          file.filename = row.filename;
          file.file_type = row.file_type;
          file.asset_id = row.asset_id;
          const std::string asset = row.asset_id->str();
          if (!mapper::has_files_of_same_collection_and_asset(file, collection_id, asset) &&
              !tarnel::is_asset_archived(*API, asset)) {
            try {
              API->delete_collection_content(collection_id, "assets", asset, {404});
            } catch (const APIException& e) {
              // A 404 means the asset is no longer in the collection, which is the wanted result.
              if (e.status_code != 404) throw;
            }
          }
        }
      } else if (parents_deleted(collection)) {
        sync_log().info("{}:{}:Folder inside deleted collection, skip delete request.", path, collection_id);
        clean_up(collection_id);
      } else {
        if (!tarnel::delete_collection_with_acknowledge(*API, collection_id))
          sync_log().warning("{}:Failed to acknowledge collection deletion!", path);
        clean_up(collection_id);
      }
    } catch (const APIException& e) {
      if (e.status_code == 502 || e.status_code == 429) {
        retry = true;
      } else {
        sync_log().error("{}:Delete collection <{}> failed: {}", path, collection_id, e.what());
      }
    }
    // With a limit of 7, a row at count 6 is saved as 7 and gets one more try; if that fails too,
    // the row is deleted. Rows that succeeded and rows with other cloud errors also leave the
    // queue here, the latter without a retry.
    if (retry && row.retry_count < retry_limit) {
      sync_log().warning("{}:Retry collection deletion <{}> (asset<{}>;content<{}>)", path, collection_id, asset_id,
                         row.delete_collection_content ? "True" : "False");
      ++row.retry_count;
      db.atomic_save(row);
    } else {
      db.atomic_delete_instance(row);
    }
  }
  sync_log().info("{:.2f}:Delete collection successfully processed {} records. {} deleted from queue",
                  seconds_since(start), rows.size(), cleaned);
}

// --- unmap of objects added in the cloud ---------------------------------------------------------

void FileWorkerAgent::unmap_remote_collections(int limit) {
  auto rows = db.select<NonLocalCollectionUnMapRequestModel>("ORDER BY \"id\" ASC LIMIT ?", static_cast<int64_t>(limit));
  for (auto& request : rows) {
    if (stop_requested()) return;
    // Child folders are scheduled once per request. A request can stay on page 1 over several
    // passes, because a page that gave removals is read again, so the page number alone is not
    // enough and the set remembers the id. The page test comes first, so requests further on add
    // nothing to the set.
    if (request.current_page == 1 && unmap_children_scheduled_.insert(request.id).second) {
      FileModel folder;
      folder.directory_path = request.directory_path;
      folder.filename = request.filename;
      folder.file_type = request.file_type;
      for (const auto& child : mapper::query_file_children_files(folder, constants::FILE_TYPE_DIRECTORY))
        if (child.collection_id)
          mapper::schedule_unmap_for_non_local_objects(
              child, request.job_id ? std::optional<std::string>(request.job_id->str()) : std::nullopt);
    }
    // A request without a collection id has nothing to unmap in the cloud and counts as finished.
    bool finished = true;
    if (request.collection_id) {
      try {
        finished = collection_queues::unmap_remotely_added_objects(*API, request, [this] { return stop_requested(); });
      } catch (...) {
        // The request is dropped before the exception goes on. Rows are taken oldest first, so a
        // request that keeps failing would otherwise block the later ones in pass after pass.
        db.atomic_delete_instance(request);
        throw;
      }
    }
    // Unfinished requests stay in the table and resume from their saved page in a later pass.
    if (finished) {
      db.atomic_delete_instance(request);
      unmap_children_scheduled_.erase(request.id);
    }
  }
}

// --- re-map job progress -------------------------------------------------------------------------

void FileWorkerAgent::update_jobs_progress_total() {
  for (auto& record : utils::JobProgressRecorder::get_all_remap_records()) {
    if (record.status != constants::REMAP_START_STATUS) continue;
    nlohmann::json job;
    try {
      job = API->get_tarnel_job(record.entity_key);
    } catch (const APIException& e) {
      // The record keeps its start status, so the next pass asks again.
      sync_log().warning("Could not update remote jobs: {}", e.what());
      continue;
    }
    if (utils::any_text_field(job, "status") == constants::TARNEL_JOB_STATUS_FINISHED) {
      sync_log().info("Job {} is finished!", record.entity_key);
      // The record is left as it is; finish_remapping_jobs does not look at the status and removes
      // it once no request of the job is queued.
      continue;
    }
    auto counters = remap_counters(record);
    tarnel::update_job(*API, record.entity_key,
                       {{"status", constants::TARNEL_JOB_STATUS_STARTED}, {"progress_total", counters.total.value_or(0)}});
    // The new status is saved after the cloud was told. If the update throws, the record stays in
    // the start state and is announced again.
    record.status = constants::REMAP_PROCESSING_STATUS;
    db_progress.atomic_save(record);
  }
}

void FileWorkerAgent::update_jobs_progress_processed() {
  for (auto& record : utils::JobProgressRecorder::get_all_remap_records()) {
    if (record.status != constants::REMAP_PROCESSING_STATUS) continue;
    auto counters = remap_counters(record);
    const int64_t processed = counters.processed.value_or(0);
    nlohmann::json fields = {{"status", constants::TARNEL_JOB_STATUS_STARTED}, {"progress_processed", processed}};
    // Keeps progress from passing its total: with a total of 40 and 55 processed, the total
    // becomes 55 in both the cloud job and the local record.
    if (counters.total && processed > *counters.total) {
      fields["progress_total"] = processed;
      record.data_value = nlohmann::json{{"progress_total", processed}, {"progress_processed", processed}}.dump();
    }
    tarnel::update_job(*API, record.entity_key, fields);
    db_progress.atomic_save(record);
  }
}

void FileWorkerAgent::finish_remapping_jobs() {
  for (auto& record : utils::JobProgressRecorder::get_all_remap_records()) {
    const auto left = db.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE \"job_id\" = ?",
                                               CollectionMapRequestModel::table().name),
                                   record.entity_key)
                          .value_or(0);
    // Queued requests of the job mean that work is left, so the record waits for a later pass.
    if (left > 0) continue;
    auto counters = remap_counters(record);
    const int64_t processed = counters.processed.value_or(100), total = counters.total.value_or(100);
    // Total and processed get the same value, so the job shows as complete. 55 processed gives 55
    // of 55; 0 processed with a total of 40 gives 40 of 40; two zeros, or no processed counter,
    // give 100 of 100.
    const int64_t value = processed ? processed : (total ? total : 100);
    tarnel::update_job(*API, record.entity_key,
                       {{"status", constants::TARNEL_JOB_STATUS_FINISHED},
                        {"progress_total", value},
                        {"progress_processed", value}});
    // Deleted after the update, so a throwing update leaves the record for the next pass to
    // finish.
    db_progress.atomic_delete_instance(record);
  }
}

}  // namespace tsg::agent
