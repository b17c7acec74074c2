// Duplex message pipe between the supervisor and one agent.
//
// A PipeConnection owns one end of a socketpair(AF_UNIX, SOCK_SEQPACKET): one
// message per send, delivered whole and in order, both ways. Messages are JSON
// maps {"action", "reason", "payload"} (PipeMessage).
//
// Sends never block: a peer that does not read and lets its socket buffer fill
// makes send() fail like a closed pipe (PipeError). Each end is used by one
// thread only (the main thread of its process); the class is not thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tsg::utils {

// A closed, broken or full pipe, or no pipe at all.
class PipeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One message. `reason` absent means the sender gave none; `payload` absent
// means the key was not sent (null is a sent null).
struct PipeMessage {
  std::string action;
  std::optional<std::string> reason;
  std::optional<nlohmann::json> payload;

  nlohmann::json to_json() const;
  // Reads a received map; a document that is not a map, or a map without a
  // text `action`, gives an empty action (ignored by every receiver).
  static PipeMessage from_json(const nlohmann::json& doc);
  // `reason`, or "unknown" when absent (the form used in log lines).
  std::string reason_or_unknown() const { return reason.value_or("unknown"); }
};

class PipeConnection {
 public:
  // Takes ownership of `fd` (closed by the destructor).
  explicit PipeConnection(int fd);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;

  // A connected pair (both ends close-on-exec). Throws PipeError when the
  // system refuses the socketpair.
  static std::pair<PipeConnection, PipeConnection> create_pair();

  // Sends one message without waiting. Throws PipeError when the pipe is
  // closed, broken, full or already closed here.
  void send(const PipeMessage& message);
  // True when a message (or the end of the pipe) is waiting; waits up to
  // `timeout_seconds` (0: a check without waiting).
  bool poll(double timeout_seconds = 0) const;
  // Receives one message, waiting for it. Throws PipeError when the peer has
  // closed its end or the pipe broke.
  PipeMessage recv();

  void close();
  bool closed() const { return fd_ < 0; }
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor and returns it.
  int release();

 private:
  int fd_ = -1;
};

}  // namespace tsg::utils
