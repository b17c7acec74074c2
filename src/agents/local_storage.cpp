/*
 * Creates a storage through the cloud API and, when local keyframes are asked for, connects a
 * transcoder to it. The creation has to come first because the connecting call needs the id from
 * its answer. The exported function runs both through a static wrapper, built on the first call,
 * which turns the outcome into a boolean.
 */
#include "agents/local_storage.h"

#include "agents/transfers/failures.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "cloud/tarnel_api.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

// A string is on whenever it is not empty, so even "0" or "false" switches the option on, while
// the number 0 does not.
bool option_on(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

void create_and_connect(TarnelAPI& api, const nlohmann::json& args) {
  const nlohmann::json storage = api.create_file_storage(args);
  const auto& id = storage.at("id");
  // An id that is not a string is taken as its JSON text, so 42 becomes "42".
  const std::string storage_id = id.is_string() ? id.get<std::string>() : id.dump();
  app_log().info("Created new local storage with ID '{}'", storage_id);
  app_log().info("Growing files threshold: {} seconds", utils::any_text_field(args, "growing_files_threshold", "None"));
  if (option_on(args, "local_keyframes")) {
    if (!args.contains("transcoder_id") || args["transcoder_id"].is_null()) {
      app_log().warning("Local keyframes asked for, but no transcoder given: none connected");
      return;
    }
    api.connect_transcoder_to_storage(args, storage_id);
  }
}

}  // namespace

bool create_local_storage(TarnelAPI& api, const nlohmann::json& args) {
  static const auto guarded = transfers::make_api_calls_and_return_boolean("No storage was created", create_and_connect);
  return guarded(api, args);
}

}  // namespace tsg::agent
