// Registry of transcoder types.
//
// The agent base turns each cloud transcoder record of its storage into one or
// more transcoder objects. The classes themselves live with the transcoding
// code; each registers a factory under its record `type` ("FFMPEG",
// "IMAGEMAGICK", ...) and the pseudo types TRANSCODER_KIND_SUBTITLES and
// TRANSCODER_KIND_MEDIAINFO name the subtitle transcoder and the MediaInfo
// extractor that the agent adds around them.
//
// When no factory is registered for a known type, the agent builds a
// PendingTranscoder that keeps the record, so that the list keeps its order and
// the record's checks still run. Thread-safe: registration normally happens
// from static initialisers, lookups from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::agent {

class Agent;

inline constexpr const char* TRANSCODER_KIND_SUBTITLES = "SUBTITLES";
inline constexpr const char* TRANSCODER_KIND_MEDIAINFO = "MEDIAINFO";

// Fixed transcoder id of the MediaInfo extractor.
inline constexpr const char* MEDIAINFO_EXTRACTOR_TRANSCODER_ID = "0e512736-8818-11ec-a2e7-acde48001122";

// The smallest common face of every transcoder object the agent holds.
class TranscoderObject {
 public:
  virtual ~TranscoderObject() = default;
  // The record type ("FFMPEG", ...) or one of the TRANSCODER_KIND_* pseudo types.
  virtual std::string transcoder_type() const = 0;
  // The cloud transcoder id (the fixed id for the MediaInfo extractor; empty
  // for the subtitle transcoder).
  virtual std::string transcoder_id() const = 0;
};

// Placeholder for a type whose class is not built into this program yet.
class PendingTranscoder : public TranscoderObject {
 public:
  PendingTranscoder(std::string type, nlohmann::json record)
      : type_(std::move(type)), record_(std::move(record)) {}
  std::string transcoder_type() const override { return type_; }
  std::string transcoder_id() const override {
    return record_.is_object() && record_.contains("id") && record_["id"].is_string()
               ? record_["id"].get<std::string>()
               : std::string();
  }
  const nlohmann::json& record() const { return record_; }

 private:
  std::string type_;
  nlohmann::json record_;
};

using TranscoderPtr = std::shared_ptr<TranscoderObject>;

// The facts of the building agent that the transcoding layer's factories
// read (a copy taken when the object is built).
struct TranscoderAgentFacts {
  std::string mount_point;
  std::string local_storage_id;
  bool enable_collection_directory_mapping = false;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> all_scan_directories;
  std::optional<std::string> asset_versions_suffix;  // the version-suffix regular expression
  std::optional<std::string> remote_storage_id;      // the storage's own remote storage
  std::optional<std::string> remote_storage_path;    // the storage's `remote_path`
};

// What a factory receives. References live for the duration of the call.
struct TranscoderContext {
  const nlohmann::json& record;          // the cloud record (`id`, `type`, `name`, `settings`); null for pseudo types
  // The agent that builds the list (cloud client, paths, flags), for the
  // agents' own factories; the transcoding factories read `facts`.
  Agent& agent;
  const TranscoderAgentFacts& facts;
  const Config& config;
  bool initialize = false;
  std::string system_domain_id;
  int max_allowed_jobs = 0;
  // Every "EDIT_PROXY" record of the storage's list (ffmpeg takes them).
  const nlohmann::json& edit_proxy_records;
  // The objects built so far, in order (the watch-folder transcoder takes the
  // ffmpeg objects among them; the MediaInfo extractor takes them all).
  const std::vector<TranscoderPtr>& built;
};

// Builds the object of one record. May throw; the agent stops with the error's text.
using TranscoderFactory = std::function<TranscoderPtr(const TranscoderContext&)>;

// Registers (or replaces) the factory of `type`; returns true to seed a static.
bool register_transcoder_type(const std::string& type, TranscoderFactory factory);
// Removes a registration (tests).
void unregister_transcoder_type(const std::string& type);
// The factory of `type`, or absent when none is registered.
std::optional<TranscoderFactory> find_transcoder_type(const std::string& type);

}  // namespace tsg::agent
