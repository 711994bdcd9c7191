#pragma once
// Turns the policy text of a rollout or inference request into the path the child receives.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::remote {

// Refuses an absolute path that cannot be looked up and a relative path holding a backslash.
Result<void> validate_local_model_path(std::string_view text);

// A folder resolves to the first candidate (the folder, its pretrained_model, then the numbered
// checkpoints' pretrained_model, largest step first) whose config.json (a regular file of at most
// 1 MiB) holds an object with a non-blank text "type"; any other text is passed on trimmed.
Result<std::string> resolve_policy_path(std::string_view text, const std::filesystem::path& base);

}  // namespace pelmor::remote
