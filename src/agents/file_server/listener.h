// The HTTPS side of the file server: a TLS listener on a pool of worker
// threads that answers the two routes with the agent's request logic.
//
// Byte ranges: one range is answered 206 with that part (an open end or a
// last byte past the end is cut at the file's end); a range that starts past
// the end, or a suffix of zero bytes, is answered 416 with
// "Content-Range: bytes */<size>"; several ranges get the whole file (200).
// Other methods than GET and HEAD on the routes are answered 405; a GET or
// HEAD that carries a body 400 (413 above PAYLOAD_MAX). Each connection
// serves one request and is then closed. A client
// that sends nothing for the read time-out, or reads nothing for the write
// time-out, is dropped. Each worker streams through one bounded buffer, so
// memory does not grow with the file or the number of waiting clients.
#pragma once

#include <memory>
#include <string>

namespace tsg::agent {

class FileServerAgent;

class FileServerListener {
 public:
  // `agent` outlives the listener; the PEM files are read at start().
  FileServerListener(FileServerAgent& agent, std::string cert_file, std::string key_file);
  ~FileServerListener();
  FileServerListener(const FileServerListener&) = delete;
  FileServerListener& operator=(const FileServerListener&) = delete;

  // Loads the pair, binds `port` and serves on a thread of its own. A
  // loopback host binds its loopback address alone; any other host binds
  // every interface. False with the reason in `error` when it cannot.
  bool start(int port, std::string& error);
  // Stops listening and ends the worker threads, each after its current
  // answer. Safe to call twice.
  void stop();
  bool running() const;

  // Limits (seconds, bytes, threads).
  static constexpr int READ_TIMEOUT = 15;
  static constexpr int WRITE_TIMEOUT = 30;
  static constexpr size_t PAYLOAD_MAX = 64 * 1024;
  static constexpr int WORKER_THREADS = 32;
  static constexpr size_t STREAM_BUFFER = 256 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsg::agent
