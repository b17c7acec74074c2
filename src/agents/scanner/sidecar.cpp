// The skipped-path list of the sidecar-required mode, and the filter that
// keeps new media files only together with their metadata files.
#include "agents/scanner/scanner.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include "core/text.h"

namespace tsg::agent {

namespace {


// Names bound per statement. The folder path takes one more parameter, so a full chunk binds 401,
// and 900 names run as chunks of 400, 400 and 100.
constexpr std::size_t SKIPPED_CHUNK = 400;

using utils::lower;

// The name without its last extension.
std::string stem(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".json" stays whole while "clip.mov.json"
  // becomes "clip.mov".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_metadata_name(const std::string& name) {
  const std::string l = lower(name);
  return l.ends_with(".json") || l.ends_with(".xml") || l.ends_with(".csv");
}

using utils::placeholders;

}  // namespace

// Returns the subset of the given names that the list holds for this folder. With no names the
// loop never runs, so no statement with an empty IN list is prepared.
std::set<std::string> get_skipped_filenames(const std::string& directory_path,
                                            const std::vector<std::string>& filenames) {
  std::set<std::string> out;
  for (std::size_t start = 0; start < filenames.size(); start += SKIPPED_CHUNK) {
    const std::size_t end = std::min(filenames.size(), start + SKIPPED_CHUNK);
    auto st = db.connection().prepare(
        fmt::format("SELECT \"filename\" FROM \"skippedfilepathmodel\" WHERE \"directory_path\" = ? AND \"filename\" IN ({})",
                    placeholders(end - start)));
    st.bind(1, directory_path);
    // Parameter 1 is the folder, so names start at 2: in the second chunk filenames[400] binds to
    // 2 and filenames[401] to 3.
    for (std::size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start) + 2, filenames[i]);
    while (st.step()) out.insert(st.column_text(0));
  }
  return out;
}

// A duplicate is logged and swallowed here, so one name that is already listed does not end the
// caller's loop over the folder.
void add_file_path_to_skipped(const std::string& directory_path, const std::string& filename, int64_t reason) {
  SkippedFilePathModel row;
  row.directory_path = directory_path;
  row.filename = filename;
  row.reason = reason;
  try {
    db.atomic_save(row);
  } catch (const AlreadyExistsError&) {
    scanner_log().info("{}:{}:{}:Already marked to skipped", directory_path, filename, reason);
  }
}

// Each chunk opens and commits its own ExecuteAtomic. The list update below calls this while its
// own ExecuteAtomic is still open, so the two nest.
void remove_file_paths_from_skipped(const std::string& directory_path, const std::vector<std::string>& filenames) {
  for (std::size_t start = 0; start < filenames.size(); start += SKIPPED_CHUNK) {
    const std::size_t end = std::min(filenames.size(), start + SKIPPED_CHUNK);
    ExecuteAtomic tx(db, SkippedFilePathModel::table(), "delete");
    auto st = tx.connection().prepare(
        fmt::format("DELETE FROM \"skippedfilepathmodel\" WHERE \"directory_path\" = ? AND \"filename\" IN ({})",
                    placeholders(end - start)));
    st.bind(1, directory_path);
    for (std::size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start) + 2, filenames[i]);
    st.execute();
    tx.commit();
  }
}

// Brings the list in line with one folder listing and writes only differences: a name left out and
// not listed is added, a name included but still listed is removed, and the other two combinations
// need no write.
void update_skipped_files_list__required_sidecar_metadata(const std::string& directory_path,
                                                          const std::vector<std::string>& scanned_filenames,
                                                          const std::set<std::string>& included_filenames) {
  const std::set<std::string> listed = get_skipped_filenames(directory_path, scanned_filenames);
  std::vector<std::string> no_longer_skipped;
  ExecuteAtomic tx(db, SkippedFilePathModel::table(), "insert");
  for (const auto& name : scanned_filenames) {
    const bool included = included_filenames.count(name) > 0;
    const bool is_listed = listed.count(name) > 0;
    if (!included && !is_listed) {
      const std::string path = join_relative_path(directory_path, name);
      // The reason tells which half of the pair is absent: a lone "clip.json" is stored with 1, a
      // lone "clip.mov" with 2.
      if (is_metadata_name(name)) {
        add_file_path_to_skipped(directory_path, name, 1);
        scanner_log().info("{}:Original file not found, skip sidecar file ingest.", path);
      } else {
        add_file_path_to_skipped(directory_path, name, 2);
        scanner_log().info("{}:Sidecar file not found, skip original file ingest.", path);
      }
    } else if (included && is_listed) {
      // Collected first so that the removal runs in chunks after the loop instead of one DELETE
      // per name.
      no_longer_skipped.push_back(name);
    }
  }
  if (!no_longer_skipped.empty()) remove_file_paths_from_skipped(directory_path, no_longer_skipped);
  tx.commit();
}

// Besides filtering, this updates the skipped-path list in main.db, so calling it has a lasting
// effect. Names with a FILE row in files.db stay whether or not they have a partner.
std::vector<std::string> exclude_files_without_sidecar_metadata(const std::vector<std::string>& scanned_filenames,
                                                                const std::string& directory_path) {
  std::set<std::string> known;
  {
    auto st = db_files.connection().prepare(
        "SELECT \"filename\" FROM \"filemodel\" WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ?");
    st.bind(1, directory_path);
    while (st.step()) known.insert(st.column_text(0));
  }
  // The metadata names of the folder by the lower-case name without extension:
  // "clip.mov.json" and "CLIP.xml" pair with "clip.mov".
  std::unordered_map<std::string, std::vector<const std::string*>> metadata_by_stem;
  // These pointers, like those in the map, refer to elements of scanned_filenames, which must stay
  // unchanged while they are in use.
  std::vector<const std::string*> media;
  for (const auto& name : scanned_filenames) {
    if (is_metadata_name(name)) {
      metadata_by_stem[lower(stem(name))].push_back(&name);
    } else {
      media.push_back(&name);
    }
  }
  std::set<std::string> included;
  for (const auto& name : scanned_filenames)
    if (known.count(name)) included.insert(name);
  for (const std::string* name : media) {
    if (known.count(*name)) continue;
    const std::string l = lower(*name);
    const std::string l_stem = lower(stem(*name));
    // Includes the media file together with every metadata file under the key. One metadata file
    // can serve several media files: "clip.json" admits both "clip.mov" and "clip.mxf".
    auto pair_with = [&](const std::string& key) {
      auto found = metadata_by_stem.find(key);
      if (found == metadata_by_stem.end()) return;
      included.insert(*name);
      for (const std::string* meta : found->second) included.insert(*meta);
    };
    // Both naming styles are tried and both may match: "Clip.MOV" looks up "clip.mov", where
    // "clip.mov.json" is filed, then "clip", where "CLIP.xml" is filed. A name without an
    // extension gives the same key twice, so the second lookup is skipped.
    pair_with(l);
    if (l_stem != l) pair_with(l_stem);
  }
  // Must follow all pairing, because a name not yet in the included set would be recorded as
  // skipped.
  update_skipped_files_list__required_sidecar_metadata(directory_path, scanned_filenames, included);
  std::vector<std::string> out;
  // Walking the input rather than the sorted set keeps the order of the listing.
  for (const auto& name : scanned_filenames)
    if (included.count(name)) out.push_back(name);
  return out;
}

}  // namespace tsg::agent
