/*
 * Adapts the shared supervisor to a worker that has no storage: the constructor gives the base
 * class the transcode process table and its own initialisation entry. The load step then asks the
 * cloud for the current user and leaves only `system_domain_id` in `data`. An unreachable cloud, a
 * user short of roles and an API error all lead to the same growing wait and another try.
 */
#include "app/edge_application.h"

#include "agents/agent.h"
#include "core/exceptions.h"
#include "core/files.h"

namespace tsg {

EdgeApplication::EdgeApplication(Config config_in, utils::SignalHandler* signal_handler_in,
                                 std::string db_location_folder_in, ApplicationOptions options)
    : Application(std::move(config_in), signal_handler_in, utils::make_transcode_worker_processes(),
                  transcoding::ENTRY_INITIALIZE_TRANSCODE_CLOUD_WORKER, std::move(db_location_folder_in), std::move(options)) {
  // Storage-gateway events belong to a storage: the edge worker reads none.
  event_cloud.reset();
}

bool EdgeApplication::load_data() {
  const double scale = options_.time.scale();
  auto cloud = agent::make_cloud(config, tarnel_api);
  int wait = 20;
  while (true) {
    log.info("Loading tarnel data");
    try {
      if (!cloud->tarnel_connectable()) {
        log.error("Cannot connect to {}", config.tarnel_url);
      } else {
        nlohmann::json user = cloud->get_current_user();
        if (!cloud->user_has_enough_roles(user)) {
          log.error("Grant user more roles");
        } else {
          data = nlohmann::json::object();
          // A user record without the field still counts as loaded; the key is then present with a
          // null value.
          data["system_domain_id"] =
              user.is_object() && user.contains("system_domain_id") ? user["system_domain_id"] : nlohmann::json();
          return true;
        }
      }
    } catch (const APIException& e) {
      log.error("Unable to retreive roles at this time: {}", e.what());
    }
    for (int i = 0; i < wait; ++i) {
      // Checked before each step, so a stop need not sit out the whole wait.
      if (is_interrupted()) return false;
      pause(scale);
    }
    if (is_interrupted()) return false;
    wait = std::min(wait * 2, 60);
  }
}

std::string edge_database_folder(const Config& config) {
  return utils::get_storage_data_dir(config.app_id, config.data_location, /*is_edge_transcoder=*/true);
}

}  // namespace tsg
