// Pieces shared by the media-information and metadata sources; not for other
// modules.
#pragma once

#include "media/media_info.h"
#include "platform/process_child.h"

#include <memory>
#include <optional>
#include <string>

namespace tsg::utils {

// Child entry names.
inline constexpr const char* MEDIAINFO_CHILD_ENTRY = "get_mediainfo";
inline constexpr const char* EXTRACT_DATA_CHILD_ENTRY = "extract_data";
// True once the MediaInfo entry is registered. Code that starts that child
// reads it, so that a program linking the parent side links the entry too.
extern const bool MEDIAINFO_CHILD_ENTRY_REGISTERED;

// Shortest round-trip text of a floating value, ".0" when whole, exponent
// form below 1e-4 and from 1e16 on ("1e+16", "1.5e-05").
std::string shortest_float_text(double value);
// The source as it may be logged: a URL without its query (and fragment).
std::string source_for_log(const std::string& source);
bool is_url_source(const std::string& source);
// JSON text of the value that keeps each track's field order.
std::string media_info_to_json_text(const MediaInfoCustom& media_info);
// The value of a MediaInfo child's answer {"value": JSON form or null}, in
// field order; absent for null or a malformed answer. No overrides applied.
std::optional<MediaInfoCustom> media_info_from_child_answer(const std::string& text);

// A daemon child that sends one JSON answer back over a pipe of its own.
//
// The child gets the write end of the pipe as "result_fd"; it writes one JSON
// document and closes the descriptor (send_child_result). The answer counts
// as arrived once the pipe reaches its end with a whole document, whether or
// not the child has exited by then. Not thread-safe; one owner.
class ResultChild {
 public:
  // Starts the child (entry `target`); throws ProcessStartError or
  // std::system_error when it cannot.
  ResultChild(const std::string& target, nlohmann::json start_data, const std::string& name);
  ~ResultChild();  // closes the pipe; a child still running is stopped
  ResultChild(const ResultChild&) = delete;
  ResultChild& operator=(const ResultChild&) = delete;

  CustomProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Waits up to `seconds` for the end of the pipe; true once it ended.
  bool wait(double seconds);
  bool ended() const { return ended_; }
  // The answer, when the pipe ended with a whole JSON document.
  const std::optional<nlohmann::json>& answer() const { return answer_; }
  // The text of that answer (empty before).
  const std::string& text() const { return text_; }
  // Closes the read end (the child then gets a broken pipe on a write).
  void close();

 private:
  std::shared_ptr<CustomProcess> process_;
  int read_fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
  std::optional<nlohmann::json> answer_;
  std::string text_;
};

// Child side: writes `answer` whole to `fd` and closes it. False when the
// parent has gone (broken pipe) or the write failed.
bool send_child_result(int fd, const nlohmann::json& answer);
bool send_child_result_text(int fd, const std::string& text);

}  // namespace tsg::utils
