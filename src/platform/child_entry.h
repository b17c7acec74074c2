// Entry points of child processes.
//
// Every child process is a fresh start of the program's own binary. The parent
// names the entry to run and hands over its start data; the child's main()
// calls run_child_entry_if_requested() first and returns its result when it
// holds a value. Entries register themselves by name (register_child_entry),
// usually from a static initialiser in the module that owns them.
//
// How a child is asked for (process_child.h starts them): its command line is
//   <binary> --tsg-child <entry name> --tsg-start-fd <n> --tsg-name <process name>
// where descriptor <n> is an anonymous memory file holding the start data, one
// JSON map (read whole from offset 0, then closed). The start data never
// appear on the command line: they carry the configuration with its secrets.
// The child side then: marks every descriptor it was handed close-on-exec,
// ends with its parent process when "daemon" is true (a thread watches the
// parent-death pipe "parent_death_fd" and sends SIGTERM to this process when
// it closes; at once when the parent is already gone), starts its logging as
// worker "name", and runs the entry. An entry's exit code is the
// process's; a ProcessExit gives its code ("SystemExit: ..."), any other
// escaping exception is logged ("API error: ..." / "Uncaught exception") and
// gives 1. An unknown entry or unreadable start data give 2.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tsg::utils {

// An entry receives the start data document and returns the process exit code.
using ChildEntry = std::function<int(const nlohmann::json& start_data)>;

// Registers `entry` under `name`; returns true so that it can seed a static.
bool register_child_entry(const std::string& name, ChildEntry entry);

// Registers `entry` under `name` unless an entry is already there; a later
// register_child_entry with the same name replaces it. Stand-ins use this so
// that the real entry wins whatever the order of static initialisation.
bool register_default_child_entry(const std::string& name, ChildEntry entry);

// The entry registered under `name`, or nullptr. The pointer stays valid
// until an entry of the same name is registered again.
const ChildEntry* find_child_entry(const std::string& name);

// When this process was started as a child, runs its entry and returns the exit
// code; otherwise returns absent and the caller goes on as the main program.
std::optional<int> run_child_entry_if_requested(int argc, char** argv);

inline constexpr const char* CHILD_ENTRY_FLAG = "--tsg-child";
inline constexpr const char* CHILD_START_FD_FLAG = "--tsg-start-fd";

// In a child: its process name and the id of the process that started it
// (empty / 0 in the main program).
const std::string& current_child_name();
int current_child_parent_pid();

}  // namespace tsg::utils
