/*
 * Turns messages into JSON text and carries them over one end of a local socket pair. Outgoing
 * messages pass through to_json and send; incoming ones are picked up by recv and rebuilt by
 * from_json, usually after poll has reported something waiting. The descriptor is the only state:
 * -1 means closed or released, and send, poll and recv throw PipeError on it.
 */
#include "platform/process_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tsg::utils {

nlohmann::json PipeMessage::to_json() const {
  nlohmann::json doc = {{"action", action}};
  if (reason) doc["reason"] = *reason;
  if (payload) doc["payload"] = *payload;
  return doc;
}

PipeMessage PipeMessage::from_json(const nlohmann::json& doc) {
  PipeMessage message;
  if (!doc.is_object()) return message;
  if (auto it = doc.find("action"); it != doc.end() && it->is_string()) message.action = it->get<std::string>();
  // A null reason counts as absent, while a null payload is kept as a sent null. A reason that is
  // not text is kept as its JSON form, so the number 5 becomes "5".
  if (auto it = doc.find("reason"); it != doc.end() && !it->is_null())
    message.reason = it->is_string() ? it->get<std::string>() : it->dump();
  if (auto it = doc.find("payload"); it != doc.end()) message.payload = *it;
  return message;
}

PipeConnection::PipeConnection(int fd) : fd_(fd) {}

PipeConnection::~PipeConnection() { close(); }

// release() leaves -1 in the source, so its destructor closes nothing and the descriptor keeps a
// single owner.
PipeConnection::PipeConnection(PipeConnection&& other) noexcept : fd_(other.release()) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

std::pair<PipeConnection, PipeConnection> PipeConnection::create_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    throw PipeError(std::string("cannot create pipe: ") + std::strerror(errno));
  return {PipeConnection(fds[0]), PipeConnection(fds[1])};
}

void PipeConnection::send(const PipeMessage& message) {
  if (fd_ < 0) throw PipeError("pipe is closed");
  std::string data = message.to_json().dump();
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, thrown below as PipeError, where
    // SIGPIPE would by default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(data.size())) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw PipeError("pipe is full");
    if (n < 0) throw PipeError(std::string("pipe send failed: ") + std::strerror(errno));
    throw PipeError("pipe send was cut short");
  }
}

bool PipeConnection::poll(double timeout_seconds) const {
  if (fd_ < 0) throw PipeError("pipe is closed");
  struct pollfd p {};
  p.fd = fd_;
  p.events = POLLIN;
  // The product is cut to whole milliseconds: 1.5 gives 1500, while 0.0005 gives 0 and so a check
  // without waiting.
  int timeout_ms = timeout_seconds <= 0 ? 0 : static_cast<int>(timeout_seconds * 1000);
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) {
      if (timeout_ms == 0) continue;
      return false;  // a signal arrived: let the caller look at its flags
    }
    if (rc < 0) throw PipeError(std::string("pipe poll failed: ") + std::strerror(errno));
    // Hang-up and error states count as ready too, so that the caller goes on to recv() and learns
    // of the end there.
    return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

PipeMessage PipeConnection::recv() {
  if (fd_ < 0) throw PipeError("pipe is closed");
  // MSG_TRUNC makes recv return the full length of the message although no buffer is given. The
  // buffer must be sized this way because reading a packet into a shorter one would discard the
  // rest.
  for (;;) {
    // The size of the next message, without taking it.
    ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) throw PipeError(std::string("pipe read failed: ") + std::strerror(errno));
    if (size == 0) {
      // Either the end of the pipe or an empty message: read it to tell.
      char byte;
      ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n == 0) throw PipeError("pipe closed by peer");
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PipeError(std::string("pipe read failed: ") + std::strerror(errno));
      return PipeMessage{};
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PipeError(std::string("pipe read failed: ") + std::strerror(errno));
    if (n == 0) throw PipeError("pipe closed by peer");
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object, so
    // from_json returns its default message.
    auto doc = nlohmann::json::parse(buffer.begin(), buffer.begin() + n, nullptr, false);
    return PipeMessage::from_json(doc);  // unreadable documents become empty actions
  }
}

void PipeConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int PipeConnection::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace tsg::utils
