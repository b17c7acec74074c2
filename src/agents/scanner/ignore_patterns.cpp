/*
 * Connects the compiling and logging of ignore patterns to the agent through its hooks. The
 * compiled set travels as an untyped shared pointer, which the compile hook creates and
 * patterns_of turns back into its real type.
 */
#include "agents/scanner/ignore_patterns.h"

#include "agents/agent.h"
#include "core/logging/logging.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tsg::agent {

std::shared_ptr<const IgnorePatterns> patterns_of(const std::shared_ptr<const void>& compiled,
                                                  const std::vector<std::string>& entries) {
  // The cast is unchecked, so a non-null pointer must hold an IgnorePatterns, as the one made by
  // the compile hook does.
  if (compiled) return std::static_pointer_cast<const IgnorePatterns>(compiled);
  return std::make_shared<const IgnorePatterns>(compile_ignore_patterns(entries));
}

void install_ignore_pattern_hooks() {
  AgentHooks& hooks = agent_hooks();
  hooks.compile_ignore_patterns = [](const std::vector<std::string>& entries) -> std::shared_ptr<const void> {
    return std::make_shared<const IgnorePatterns>(compile_ignore_patterns(entries));
  };
  // The set was compiled (and a bad expression reported) by the hook above;
  // the log line needs only the texts.
  hooks.log_ignore_patterns = [](const std::string& title, const std::vector<std::string>& entries) {
    std::vector<std::string> globs, expressions;
    for (const auto& entry : entries) {
      if (entry.rfind("re:/", 0) == 0) {
        // Drops the four-character prefix and the last character: "re:/abc/" has 8 characters, so
        // 3 are taken from position 4, giving "abc". A bare prefix gives an empty text.
        expressions.push_back(entry.size() > 4 ? entry.substr(4, entry.size() - 5) : std::string());
      } else {
        globs.push_back(entry);
      }
    }
    std::string text = title.empty() ? "Ignore patterns" : title;
    if (globs.empty() && expressions.empty()) {
      agent_log().info("{} are not set", text);
      return;
    }
    if (!globs.empty()) text += fmt::format(" unix: {}", fmt::join(globs, ","));
    if (!expressions.empty()) text += fmt::format(" regex: {}", fmt::join(expressions, "|"));
    agent_log().info("{}", text);
  };
}

}  // namespace tsg::agent
