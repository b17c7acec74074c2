// Shared pieces of the per-file ingest translation units.
#pragma once

#include "core/text.h"
#include "agents/ingest/ingest_file.h"
#include "agents/scanner/scanner.h"

#include "core/logging/logging.h"
#include "db/models.h"
#include "db/progress_recorder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tsg::agent::ingest {

inline constexpr const char* SCAN_START = "scan_start_processing";
inline constexpr const char* CREATED_ASSET = "created_asset_json";
inline constexpr const char* CREATED_FORMAT = "created_format";
inline constexpr const char* CREATED_FILESET = "created_fileset";
inline constexpr const char* CREATED_FILE = "created_asset_file";
inline constexpr const char* CREATED_FOLDER = "created_folder";
inline constexpr const char* SCAN_FINISH = "scan_finish";

// This thread's journal of the ingest ("scanner" records).
utils::FileProgressRecorder& recorder();
// The agent's cloud client; AgentException when there is none.
TarnelAPI& api(Agent& agent);
// The log prefix of a row: its local file id (or checksum) and its path.
std::string tag(const FileModel& file);
using utils::lower;
std::optional<Uuid> uuid_of(const nlohmann::json& object, const char* key = "id");
std::optional<std::string> text_of(const std::optional<Uuid>& id);
int status_of(const APIException& error);
std::string absolute_path(const Agent& agent, const FileModel& file);
// Clears transferring and its owner.
void clear_transferring(FileModel& file);
void save(FileModel& file);
void finish(FileModel& file);
// Metadata of the row for the sidecar decisions (fast MediaInfo time-out only).
nlohmann::json fast_metadata(Agent& agent, const FileModel& file);
// The first identical cloud file (checksum, then external id); null when none.
nlohmann::json find_identical_file(ScannerAgent& agent, FileModel& file);
// Archives the asset on an ARCHIVE storage.
void archive_asset(Agent& agent, const std::string& asset_id);

}  // namespace tsg::agent::ingest
