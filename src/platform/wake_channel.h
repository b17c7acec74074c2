// Wake-ups between the agents of one gateway. An agent thread that waits for
// something another agent does (upload slots granted, an upload ended, rows
// queued) owns a channel of a topic; any thread of any agent process of the
// same storage pokes that topic when it did the thing. A poke that nobody
// hears is lost: every waiter keeps its own time-out, so a lost poke costs
// only what the old fixed pause cost.
//
// On Linux a channel is an abstract-namespace datagram socket named after the
// storage and the topic (nothing on disk). Elsewhere, or when the name is
// taken (another instance of the agent still ends), wait() only sleeps.
//
// Threads: a WakeChannel belongs to the thread that waits on it; wake() may
// be called from any thread and never throws or blocks.
#pragma once

#include <functional>
#include <string>

namespace tsg::utils {

// The auto-upload thread of the file monitor listens on this topic: the
// uploader granted auto-upload rows, or an upload of its own pool ended.
inline const char* const WAKE_AUTO_UPLOAD_GRANTS = "auto-upload-grants";
// The uploader's grant loop listens on this topic: an upload ended (a slot is
// free), rows were queued, or the loader wrote the rows it read.
inline const char* const WAKE_UPLOAD_SLOTS = "upload-slots";

// The storage whose agents share the topics of this process (set once by the
// agent base; empty: wake-ups are off and waits only sleep).
void set_wake_scope(const std::string& storage_id);
std::string wake_scope();

// Pokes the topic's channel in this storage, if anyone listens.
void wake(const std::string& topic);

class WakeChannel {
 public:
  explicit WakeChannel(const std::string& topic);
  ~WakeChannel();
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;

  // Waits up to `seconds` for a poke; `stop` (when given) is asked every
  // 100 ms and ends the wait early. True when poked; every poke waiting is
  // taken, so a burst wakes once.
  bool wait(double seconds, const std::function<bool()>& stop = {});
  // Whether pokes reach this channel (false: wait() only sleeps).
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tsg::utils
