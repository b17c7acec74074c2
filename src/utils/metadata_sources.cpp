// The default readers of extract_metadata.
#include "utils/metadata_sources.h"

namespace tsg::utils {

MetadataSources default_metadata_sources() {
  MetadataSources sources;
  return sources;
}

MetadataSources& metadata_sources() {
  static MetadataSources sources = default_metadata_sources();
  return sources;
}

}  // namespace tsg::utils
