// The bulk-abort selection of the auto-upload queue.
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"

#include "core/files.h"
#include "core/json_fields.h"

namespace tsg::transfers {

BulkQuery DeleteAutoUploadsInBulk::build_query() {
  BulkQuery q;
  auto add = [&q](const std::string& cond) { q.clause += (q.clause.empty() ? "WHERE " : " AND ") + cond; };
  if (!path.empty()) {
    // The folder itself or anything below it; the folder name is matched
    // literally ("a_b" does not select "axb").
    add(std::string("(\"directory_path\" = ? OR \"directory_path\" LIKE ?") + utils::LIKE_ESCAPE_CLAUSE + ")");
    q.params.push_back(path);
    q.params.push_back(utils::like_escape(path) + "/%");
  }
  add_status_filter(q);
  if (!job_ids.empty()) {
    std::string marks;
    for (const auto& text : job_ids) {
      auto id = Uuid::parse(text);
      if (!id) continue;
      marks += marks.empty() ? "?" : ", ?";
      q.params.push_back(id->hex());
    }
    if (marks.empty()) q.empty_selection = true;
    else add("\"tarnel_job_id\" IN (" + marks + ")");
  }
  return q;
}

std::string DeleteAutoUploadsInBulk::get_tarnel_job_id(const nlohmann::json& job_record) const {
  auto id = Uuid::parse(utils::string_field(job_record, "tarnel_job_id"));
  if (!id) return std::string();
  // The id as the abort named it, so the base's job filter compares like with like.
  for (const auto& text : job_ids)
    if (Uuid::parse(text) == id) return text;
  return id->str();
}

}  // namespace tsg::transfers
