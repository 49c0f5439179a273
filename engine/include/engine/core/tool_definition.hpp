// What one tool tells the model: built by the agent loop's tool registry and
// read by the provider clients when they write a request.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillmar {

struct ToolDefinition {
  std::string name;
  std::string description;  // may be empty
  // As a rule the JSON-schema object of the tool's arguments, members in
  // insertion order; it may hold a "$schema" member.
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  // Always "function". No provider request copies it: the OpenAI-style
  // request writes its own constant.
  std::string type = "function";

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

}  // namespace quillmar
