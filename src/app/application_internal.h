// Small helpers shared by the supervisor's translation units (app/application.cpp,
// app/events.cpp, app/service.cpp); not for other modules.
#pragma once

#include "platform/process_child.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tsg::detail {

inline void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline int pid_of(const std::shared_ptr<utils::CustomProcess>& process) { return process ? process->pid() : 0; }

// The exit code as text, or "None" when there is no process or it still runs.
inline std::string exit_code_text(const std::shared_ptr<utils::CustomProcess>& process) {
  if (!process) return "None";
  auto code = process->exitcode();
  return code ? std::to_string(*code) : "None";
}

}  // namespace tsg::detail
