// The edge transcoder's supervisor: the supervisor of the gateway without a
// storage. It serves the storages the cloud service attached its transcoder
// to, so it has no storage record, no storage-gateway events, no live or
// offline storage reports and no scan report; its app data holds only the
// user's `system_domain_id`.
#pragma once

#include "agents/transcode/cloud_agent.h"
#include "app/application.h"

namespace tsg {

class EdgeApplication : public Application {
 public:
  // `db_location_folder`: the edge data folder of this application id
  // (edge_database_folder).
  EdgeApplication(Config config, utils::SignalHandler* signal_handler, std::string db_location_folder,
                  ApplicationOptions options = {});

 protected:
  // The user record until it loads (pauses 20, 40, 60, 60, ... s in one-second
  // steps); false once interrupted.
  bool load_data() override;
};

// The folder of the edge worker's databases: the application id inside the
// edge data folder. Throws std::invalid_argument for an id that is not a
// single path component.
std::string edge_database_folder(const Config& config);

}  // namespace tsg
