// Map requests, deletion rows, CollectionModel rows and the queries of the
// folder-to-collection mirror.
#include "agents/collection_mapper/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "cloud/objects/collection_requests.h"
#include "core/constants.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"

namespace tsg::agent::mapper {

namespace {

// Keeps the local rows behind the mapping of folders and files to collections: map requests,
// scheduled deletions and unmaps, and the collection rows with their parent links. Queues and
// collection rows are reached through db, file records through db_files. Map requests go through
// one bulk path that merges them with what is already queued, and file records are found again by
// collection id or by path. Unmapping ties these together: it reads the mapped files first, may
// queue them again, then drops the collection row and clears the files' links. Collection ids are
// parsed and bound in hex form when rows are looked up.
const logging::Logger& mapper_records_log() {
  static const auto& logger = logging::get_logger("agent.collection_mapper");
  return logger;
}

// Each file adds three bound values to the lookup in request_chunk, so a full chunk binds 300.
constexpr std::size_t kMapRequestChunk = 100;

// Absent, empty and unparsable text all end up as no value, so an optional id column is stored as
// NULL instead of failing the save.
std::optional<Uuid> uuid_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return Uuid::parse(*text);
}

// Rows of `M` for a clause whose values are given as texts (bound in order).
template <typename M>
std::vector<M> select_bound(Database& database, const std::string& clause, const std::vector<std::string>& values) {
  // The clause goes into the SQL as it is, so it may hold only fixed text and "?" marks; anything
  // taken from a path belongs in values. There must be as many values as marks, in the same order,
  // because binding is by position starting at 1.
  const TableInfo& t = M::table();
  auto st = database.connection().prepare(fmt::format("SELECT {} FROM \"{}\" {}", t.select_list, t.name, clause));
  int i = 0;
  for (const auto& v : values) st.bind(++i, v);
  std::vector<M> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}

// A file without an asset id has nothing to put in a collection yet, so it is passed over. A
// folder needs no asset, and any other file type is never queued.
bool queued_for_mapping(const FileModel& file) {
  return file.file_type == FILE_TYPE_DIRECTORY || (file.file_type == FILE_TYPE_FILE && file.asset_id);
}

// The caller's priority and the system priority are separate columns: the first can be raised
// later by another request, the second follows from the record's type and depth alone.
CollectionMapRequestModel map_request_of(const FileModel& file, const std::optional<std::string>& job_id,
                                         int priority) {
  CollectionMapRequestModel row;
  row.directory_path = file.directory_path;
  row.filename = file.filename;
  row.file_type = file.file_type;
  row.job_id = job_id;
  row.priority = priority;
  row.system_priority = get_collection_ingest_system_priority(file);
  return row;
}

// One chunk of the bulk form: the queued requests of these keys, the new ones
// inserted in one transaction, the queued ones raised.
void request_chunk(const std::vector<const FileModel*>& chunk, const std::optional<std::string>& job_id, int priority) {
  // Two files give "WHERE (...) OR (...)" with six values, appended in the order of the marks. An
  // empty chunk would leave a bare WHERE, so callers pass at least one file.
  std::string clause = "WHERE ";
  std::vector<std::string> values;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    clause += i ? " OR " : "";
    clause += "(\"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?)";
    values.insert(values.end(), {chunk[i]->file_type, chunk[i]->directory_path, chunk[i]->filename});
  }
  auto queued = select_bound<CollectionMapRequestModel>(db, clause, values);
  std::vector<CollectionMapRequestModel> fresh;
  for (const FileModel* file : chunk) {
    CollectionMapRequestModel row = map_request_of(*file, job_id, priority);
    if (std::find(queued.begin(), queued.end(), row) != queued.end()) continue;
    // The same record can occur twice in one call; the second is dropped here because the lookup
    // above only knows rows that were queued before.
    if (std::find(fresh.begin(), fresh.end(), row) != fresh.end()) continue;
    fresh.push_back(std::move(row));
  }
  // The flags run parallel to fresh. A false one means the row was found in the queue at insert
  // time even though the lookup had not seen it, which is logged and not treated as an error.
  const std::vector<bool> inserted = atomic_insert_new_rows(db, fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!inserted[i])
      mapper_records_log().info("{}:collection map request already in the queue",
                                fresh[i].full_path_from_storage_root());
  for (auto& row : queued) {
    // A queued priority is only ever raised: with 5 queued, a request at 3 or 5 changes nothing,
    // while one at 8 stores 8. The job id moves to the new job only together with such a raise,
    // and only when one was given.
    if (row.priority >= priority) continue;
    row.priority = priority;
    if (job_id) row.job_id = job_id;
    // A failed raise is logged and the loop goes on, since the request itself is still queued with
    // its old priority.
    try {
      db.atomic_save(row);
    } catch (const DatabaseError& e) {
      mapper_records_log().error("Failed to update priority: {}", e.what());
    }
  }
}

// The old id must be copied before it is reset, or previous_collection_id would lose it. Only the
// object in memory changes; the caller has to save it.
void forget_collection_of(FileModel& row) {
  row.previous_collection_id = row.collection_id;
  row.collection_id.reset();
  row.collection_created_at.reset();
}

// "a/b/c" gives "a/b"; a path without a slash lies at the top of the storage and gives "".
// Together with last_part_of this splits a folder path into the directory_path and filename of its
// own record.
std::string parent_directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string last_part_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- identities -------------------------------------------------------------------------------

std::string get_collection_external_id(const std::string& storage_id,
                                       const std::optional<std::string>& root_collection_id,
                                       const std::string& directory_path) {
  // Storage "s", root "r" and folder "a/b" give "s/r/a/b". With no root the first round leaves
  // "s/" and the second adds no further slash, giving "s/a/b". An empty folder path leaves a
  // trailing slash, "s/r/". Rows are looked up by this exact text, so a change in the joining
  // would stop stored rows from being found.
  std::string out = storage_id;
  for (const std::string& whole : {root_collection_id.value_or(""), directory_path}) {
    // Leading slashes are cut so that "/a/b" and "a/b" yield the same id; a part made only of
    // slashes counts as empty.
    const auto first = whole.find_first_not_of('/');
    const std::string part = first == std::string::npos ? std::string() : whole.substr(first);
    if (out.empty() || out.back() == '/')
      out += part;
    else
      out += "/" + part;
  }
  return out;
}

bool is_mapped_as_collection_content(const FileModel& file) { return !file.is_directory(); }

// The number grows with depth, so a parent folder's is lower than its subfolder's: a folder record
// with directory_path "" gets 0, with "a" 1 and with "a/b" 2. Files get a flat 10000, above
// folders at ordinary depths.
long long get_collection_ingest_system_priority(const FileModel& file) {
  if (!file.is_directory()) return 10000;
  if (file.directory_path.empty()) return 0;
  return std::count(file.directory_path.begin(), file.directory_path.end(), '/') + 1;
}

// ---- map requests -----------------------------------------------------------------------------

void request_collection_map(const FileModel& file, const std::optional<std::string>& job_id, int priority) {
  request_collection_map_bulk({file}, job_id, priority);
}

void request_collection_map_bulk(const std::vector<FileModel>& files, const std::optional<std::string>& job_id,
                                 int priority) {
  // The chunk holds pointers into files, so it is used up before this call returns. 250 eligible
  // files go out as 100, 100 and a last 50; skipped records do not count towards a chunk.
  std::vector<const FileModel*> chunk;
  for (const auto& file : files) {
    if (!queued_for_mapping(file)) continue;
    chunk.push_back(&file);
    if (chunk.size() == kMapRequestChunk) {
      request_chunk(chunk, job_id, priority);
      chunk.clear();
    }
  }
  if (!chunk.empty()) request_chunk(chunk, job_id, priority);
}

// ---- deletions --------------------------------------------------------------------------------

std::vector<std::string> schedule_collection_deletion(const FileModel& file,
                                                      const std::optional<std::vector<std::string>>& collection_ids) {
  const std::string path = file.full_path_from_storage_root();
  // An empty list is treated like an absent one: both fall back to the collections the record
  // itself names.
  std::vector<std::string> ids =
      collection_ids && !collection_ids->empty() ? *collection_ids : file.map_collection_ids();
  std::vector<std::string> queued;
  if (ids.empty()) {
    mapper_records_log().info("{}:No map found on scheduling collection deletion", path);
    return queued;
  }
  for (const auto& id : ids) {
    // One bad id is logged and skipped so that the remaining ids still get their rows.
    auto collection = Uuid::parse(id);
    if (!collection) {
      mapper_records_log().warning("{}:{}:Collection id is not valid, deletion not scheduled", path, id);
      continue;
    }
    DeleteCollectionModel row;
    row.file_type = file.file_type;
    row.directory_path = file.directory_path;
    row.filename = file.filename;
    row.collection_id = *collection;
    row.asset_id = file.asset_id;
    row.delete_collection_content = !file.is_directory();
    row.system_priority = get_collection_ingest_system_priority(file);
    // Only an already scheduled deletion is tolerated. Another database error leaves the loop and
    // reaches the caller, with the rows saved before it still in place. The answer holds just the
    // ids newly queued by this call.
    try {
      db.atomic_save(row);
      mapper_records_log().info("{}:{}:Collection deletion scheduled", path, id);
      queued.push_back(id);
    } catch (const AlreadyExistsError&) {
      mapper_records_log().info("{}:{}:Collection deletion already scheduled", path, id);
    }
  }
  return queued;
}

void delete_scheduled_collection_deletions(const FileModel& file) {
  if (!file.collection_id) return;
  const std::string path = file.full_path_from_storage_root();
  std::vector<DeleteCollectionModel> rows;
  // The NULL case needs its own query because in SQL "= NULL" matches no row. A record without an
  // asset therefore cancels only deletions that carry no asset either.
  if (file.asset_id)
    rows = db.select<DeleteCollectionModel>("WHERE \"collection_id\" = ? AND \"asset_id\" = ? ORDER BY \"id\"",
                                            file.collection_id->hex(), file.asset_id->hex());
  else
    rows = db.select<DeleteCollectionModel>("WHERE \"collection_id\" = ? AND \"asset_id\" IS NULL ORDER BY \"id\"",
                                            file.collection_id->hex());
  if (rows.empty()) return;
  // Deletions are cancelled only while the record still exists in the files database; if it is
  // gone, the scheduled rows stay and will still be carried out by whoever reads them.
  const bool recorded =
      db_files
          .select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                   file.directory_path, file.filename, file.file_type)
          .has_value();
  for (const auto& row : rows) {
    if (!recorded) {
      mapper_records_log().info("{}:File not found", path);
      continue;
    }
    mapper_records_log().info("{}:Delete scheduled collection deletion <{}> (asset<{}>)", path, row.collection_id.str(),
                              row.asset_id ? row.asset_id->str() : "");
    db.atomic_delete_instance(row);
  }
}

// Forwards to the cloud helper of the same name. It is not the counterpart above,
// delete_scheduled_collection_deletions, which removes rows for a given file.
void deleted_scheduled_collection_deletion(const std::string& collection_id) {
  tarnel::deleted_scheduled_collection_deletion(collection_id);
}

void remove_collection_map(const std::string& collection_id, bool re_map) {
  auto id = Uuid::parse(collection_id);
  if (!id) return;
  // The files are collected first because they are found by the very collection_id that the last
  // loop clears. Requests are queued before anything is removed, so a failure further on does not
  // lose the wish to map these files again.
  std::vector<FileModel> mapped = get_files_by_collection_id(collection_id);
  if (re_map) request_collection_map_bulk(mapped);
  delete_collection_model(collection_id);
  for (auto& row : mapped) {
    forget_collection_of(row);
    db_files.atomic_save(row);
  }
}

void schedule_unmap_for_non_local_objects(const FileModel& folder, const std::optional<std::string>& job_id) {
  const std::string path = folder.full_path_from_storage_root();
  const std::string collection = folder.collection_id ? folder.collection_id->hex() : std::string();
  // A request counts as queued when type, path and collection all match, with a missing collection
  // matched by IS NULL. The job id is not compared, so a second job asking for the same unmap adds
  // no row.
  const bool queued =
      folder.collection_id
          ? db.select_first<NonLocalCollectionUnMapRequestModel>(
                  "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ? AND \"collection_id\" = ?",
                  folder.file_type, folder.directory_path, folder.filename, collection)
                .has_value()
          : db.select_first<NonLocalCollectionUnMapRequestModel>(
                  "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ? AND "
                  "\"collection_id\" IS NULL",
                  folder.file_type, folder.directory_path, folder.filename)
                .has_value();
  if (queued) return;
  mapper_records_log().info("{}:Schedule unmap non-local objects", path);
  NonLocalCollectionUnMapRequestModel row;
  row.file_type = folder.file_type;
  row.directory_path = folder.directory_path;
  row.filename = folder.filename;
  row.collection_id = folder.collection_id;
  row.job_id = uuid_of(job_id);
  // Covers a request that gets in between the check above and this save; it is logged and not
  // passed on.
  try {
    db.atomic_save(row);
  } catch (const IntegrityError& e) {
    mapper_records_log().info("{}:{}:IntegrityError raised", path, e.what());
  }
}

// ---- CollectionModel rows ------------------------------------------------------------------------

std::vector<std::string> get_local_collections_by_external_id(const std::string& storage_id,
                                                              const std::optional<std::string>& root_collection_id,
                                                              const std::string& directory_path) {
  // Several collections may carry the same external id, so all are returned, in the order of their
  // row ids.
  std::vector<std::string> ids;
  for (const auto& row :
       db.select<CollectionModel>("WHERE \"external_id\" = ? ORDER BY \"id\"",
                                  get_collection_external_id(storage_id, root_collection_id, directory_path)))
    ids.push_back(row.collection_id.str());
  return ids;
}

void create_or_update_collection_model(const std::string& collection_id, const std::optional<std::string>& parent_id,
                                       const std::string& external_id,
                                       const std::optional<std::string>& local_storage_id) {
  CollectionModel row;
  // Starting from the stored row keeps its identity, so the save changes that row. Parent,
  // external id and storage are all overwritten: passing no parent clears a stored one.
  if (auto found = db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", Uuid(collection_id).hex()))
    row = *found;
  else
    row.collection_id = Uuid(collection_id);
  row.parent_id = uuid_of(parent_id);
  row.external_id = external_id;
  row.local_storage_id = uuid_of(local_storage_id);
  db.atomic_save(row);
}

// Unlike create_or_update_collection_model, this leaves an existing row untouched and answers
// nothing, so the caller can tell a new row from one that was already there.
std::optional<CollectionModel> create_collection_model(const std::string& collection_id,
                                                       const std::optional<std::string>& parent_id,
                                                       const std::string& external_id,
                                                       const std::optional<std::string>& local_storage_id) {
  CollectionModel row;
  row.collection_id = Uuid(collection_id);
  row.parent_id = uuid_of(parent_id);
  row.external_id = external_id;
  row.local_storage_id = uuid_of(local_storage_id);
  try {
    db.atomic_save(row);
  } catch (const AlreadyExistsError&) {
    mapper_records_log().info("Collection record already exists <{}>", collection_id);
    return std::nullopt;
  }
  return row;
}

// Removes just the collection row. File records that name the collection keep their link;
// remove_collection_map is the call that clears both.
void delete_collection_model(const std::string& collection_id) {
  auto id = Uuid::parse(collection_id);
  if (!id) return;
  db.execute(fmt::format("DELETE FROM \"{}\" WHERE \"collection_id\" = ?", CollectionModel::table().name), id->hex());
}

bool collection_model_exists(const std::string& collection_id) {
  auto id = Uuid::parse(collection_id);
  return id && db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", id->hex()).has_value();
}

// ---- queries ------------------------------------------------------------------------------------

std::vector<FileModel> get_files_by_collection_id(const std::string& collection_id, int limit) {
  std::vector<FileModel> out;
  auto id = Uuid::parse(collection_id);
  if (!id) return out;
  // limit is the page size, not a cap on the result. With 100 per page, 250 rows come as 100, 100
  // and 50, and the short page ends the loop; 200 rows need a third, empty page. Continuing after
  // the last id, not at an offset, means that rows leaving the set between pages cause no others
  // to be skipped.
  int64_t last = 0;
  while (true) {
    auto page = db_files.select<FileModel>("WHERE \"collection_id\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT ?",
                                           id->hex(), last, limit);
    if (page.empty()) break;
    last = page.back().id;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (static_cast<int>(page.size()) < limit) break;
  }
  return out;
}

// Climbs the local parent links, nearest parent first, until a row or its parent is missing. The
// seen set ends a loop in the links: with A under B and B under A, starting at A gives B, A and
// then stops, so the starting id can itself appear in the answer.
std::vector<std::string> query_collection_parent_ids(const std::string& collection_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto current = Uuid::parse(collection_id);
  while (current && seen.insert(current->hex()).second) {
    auto row = db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", current->hex());
    if (!row || !row->parent_id || row->parent_id->empty()) break;
    out.push_back(row->parent_id->str());
    current = row->parent_id;
  }
  return out;
}

// The order is the record's own parent_id, then its parents list, then the chain from the local
// rows, with repeats dropped. An ancestor known to either side is thus included.
std::vector<std::string> unite_local_and_remote_parent_ids(const nlohmann::json& collection) {
  std::vector<std::string> ids;
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    auto id = Uuid::parse(text);
    // Hex and dashed spellings of one id are brought to the same form before comparing, or they
    // would be listed twice. Text that is no UUID is kept as it stands.
    const std::string dashed = id ? id->str() : text;
    if (std::find(ids.begin(), ids.end(), dashed) == ids.end()) ids.push_back(dashed);
  };
  add(utils::any_text_field(collection, "parent_id"));
  if (collection.is_object()) {
    auto parents = collection.find("parents");
    if (parents != collection.end() && parents->is_array())
      for (const auto& p : *parents)
        add(p.is_object() ? utils::any_text_field(p, "id") : (p.is_string() ? p.get<std::string>() : ""));
  }
  for (const auto& id : query_collection_parent_ids(utils::any_text_field(collection, "id"))) add(id);
  return ids;
}

// A file in "a/b" is looked up as the folder record with directory_path "a" and filename "b"; one
// in "a" as "" and "a". No value means either the top of the storage or a folder that has no
// record.
std::optional<FileModel> query_file_parent_folder(const FileModel& file) {
  if (file.directory_path.empty()) return std::nullopt;
  return db_files.select_first<FileModel>("WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?",
                                          FILE_TYPE_DIRECTORY, parent_directory_of(file.directory_path),
                                          last_part_of(file.directory_path));
}

std::vector<FileModel> query_file_children_files(const FileModel& folder, const std::string& file_type, int limit,
                                                 bool must_have_asset_id) {
  std::vector<FileModel> out;
  const std::string directory = folder.full_path();
  // Matches direct children only, since directory_path must equal the folder's full path. The
  // asset condition adds no mark, so the same four values fit both forms of the query.
  const std::string clause = std::string("WHERE \"directory_path\" = ? AND \"file_type\" = ? AND \"id\" > ?") +
                             (must_have_asset_id ? " AND \"asset_id\" IS NOT NULL" : "") + " ORDER BY \"id\" LIMIT ?";
  int64_t last = 0;
  while (true) {
    auto page = db_files.select<FileModel>(clause, directory, file_type, last, limit);
    if (page.empty()) break;
    last = page.back().id;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (static_cast<int>(page.size()) < limit) break;
  }
  return out;
}

// The limit itself is outside: with 5 seconds, an age of 4.9 counts as recent and 5 does not. A
// creation time later than now gives a negative age and also counts as recent.
bool is_recently_mapped_to_collection(const FileModel& folder, int seconds, DateTime now) {
  if (!folder.collection_id || !folder.collection_created_at) return false;
  return now - *folder.collection_created_at < std::chrono::seconds(seconds);
}

bool has_files_of_same_collection_and_asset(const FileModel& file, const std::string& collection_id,
                                            const std::string& asset_id, int limit) {
  auto collection = Uuid::parse(collection_id);
  auto asset = Uuid::parse(asset_id);
  if (!collection || !asset) return false;
  // Files not mapped yet (NULL) count too, as they share the folder and the asset. Here limit does
  // cap the result, and it must be at least 2: with 1, the only row returned could be the file
  // itself, hiding another one.
  auto rows = db_files.select<FileModel>(
      "WHERE \"directory_path\" = ? AND \"asset_id\" = ? AND (\"collection_id\" = ? OR \"collection_id\" IS NULL) "
      "ORDER BY \"id\" LIMIT ?",
      file.directory_path, asset->hex(), collection->hex(), limit);
  // A single row is another file's only if it differs from the given record; two rows or more
  // always include another. True tells the caller to leave the asset in the collection.
  if (rows.empty() || (rows.size() == 1 && rows.front() == file)) return false;
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back("\"" + row.full_path() + "\"");
  mapper_records_log().info("Do not remove asset from collection. Other files of same asset<{}> found: {}", asset_id,
                            fmt::join(paths, ", "));
  return true;
}

}  // namespace tsg::agent::mapper
