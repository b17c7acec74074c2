/*
 * Carries the facts about a changed file along with the error message. The facts sit in a JSON
 * value on the heap, since the header only forward-declares that type, and copying the exception
 * clones them. The readers give absent when an entry is missing or has the wrong type.
 */
#include "core/exceptions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

namespace tsg {

FileModifiedException::FileModifiedException(const std::string& message, const nlohmann::json& file_stats)
    : std::runtime_error(message), file_stats_(std::make_unique<nlohmann::json>(file_stats)) {}

// Declaring the copy operations suppresses implicit moves, so the pointer is not emptied and can
// be dereferenced without a check.
FileModifiedException::FileModifiedException(const FileModifiedException& other)
    : std::runtime_error(other), file_stats_(std::make_unique<nlohmann::json>(*other.file_stats_)) {}

FileModifiedException& FileModifiedException::operator=(const FileModifiedException& other) {
  std::runtime_error::operator=(other);
  file_stats_ = std::make_unique<nlohmann::json>(*other.file_stats_);
  return *this;
}

// Defined here because deleting the JSON value needs its complete type.
FileModifiedException::~FileModifiedException() = default;

const nlohmann::json& FileModifiedException::file_stats() const { return *file_stats_; }

std::optional<long long> FileModifiedException::stats_size() const {
  if (!file_stats_->is_object()) return std::nullopt;
  auto it = file_stats_->find("size");
  if (it == file_stats_->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::optional<std::string> FileModifiedException::stats_mtime() const {
  if (!file_stats_->is_object()) return std::nullopt;
  auto it = file_stats_->find("m_time");
  if (it == file_stats_->end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  auto seconds = static_cast<std::time_t>(std::floor(value));
  long micros = std::lround((value - std::floor(value)) * 1e6);
  // Rounding can reach a full second: a fraction of 0.9999997 gives 1000000, which is carried.
  if (micros >= 1000000) { ++seconds; micros -= 1000000; }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros) out += fmt::format(".{:06}", micros);
  return out + "+00:00";
}

}  // namespace tsg
