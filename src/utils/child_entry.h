// Entry points of child processes.
//
// Every child process is a fresh start of the program's own binary. The parent
// names the entry to run and hands over its start data; the child's main()
// calls run_child_entry_if_requested() first and returns its result when it
// holds a value. Entries register themselves by name (register_child_entry),
// usually from a static initialiser in the module that owns them.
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

// The entry registered under `name`, or nullptr.
const ChildEntry* find_child_entry(const std::string& name);

// When this process was started as a child, runs its entry and returns the exit
// code; otherwise returns absent and the caller goes on as the main program.
std::optional<int> run_child_entry_if_requested(int argc, char** argv);

}  // namespace tsg::utils
