// Ignore patterns of the agent settings: the compiled form that AgentHooks
// keeps and the hooks of this module. The patterns themselves (compiling and
// matching) are core/ignore_patterns.h.
#pragma once

#include "core/ignore_patterns.h"

#include <memory>
#include <string>
#include <vector>

namespace tsg::agent {

// The compiled set of one agent setting (compiled from its entries when the
// agent was built without the hook).
std::shared_ptr<const IgnorePatterns> patterns_of(const std::shared_ptr<const void>& compiled,
                                                  const std::vector<std::string>& entries);

// Fills the ignore-pattern seams of AgentHooks with this module.
void install_ignore_pattern_hooks();

}  // namespace tsg::agent
