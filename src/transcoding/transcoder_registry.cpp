/*
 * Keeps one process-wide map from type name to factory behind one mutex; both are created on first
 * use, so registrations from static initialisers work in whatever order source files are
 * initialised.
 */
#include "transcoding/transcoder_registry.h"

#include <map>
#include <mutex>

namespace tsg::agent {

namespace {
std::map<std::string, TranscoderFactory>& factories() {
  static std::map<std::string, TranscoderFactory> map;
  return map;
}
std::mutex& factories_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool register_transcoder_type(const std::string& type, TranscoderFactory factory) {
  std::lock_guard<std::mutex> lock(factories_mutex());
  factories()[type] = std::move(factory);
  return true;
}

void unregister_transcoder_type(const std::string& type) {
  std::lock_guard<std::mutex> lock(factories_mutex());
  factories().erase(type);
}

std::optional<TranscoderFactory> find_transcoder_type(const std::string& type) {
  std::lock_guard<std::mutex> lock(factories_mutex());
  auto it = factories().find(type);
  if (it == factories().end()) return std::nullopt;
  // The factory is copied out under the lock, so replacing or erasing the entry later leaves the
  // caller's copy usable.
  return it->second;
}

}  // namespace tsg::agent
