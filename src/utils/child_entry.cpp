#include "utils/child_entry.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace tsg::utils {

namespace {
std::map<std::string, ChildEntry>& registry() {
  static std::map<std::string, ChildEntry> entries;
  return entries;
}
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool register_child_entry(const std::string& name, ChildEntry entry) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[name] = std::move(entry);
  return true;
}

const ChildEntry* find_child_entry(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

std::optional<int> run_child_entry_if_requested(int, char**) {
  // The process layer fills this in: it reads the entry name and the start-data
  // descriptor that the parent passed.
  return std::nullopt;
}

}  // namespace tsg::utils
