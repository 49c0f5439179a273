// What one tool tells the model: built by the agent loop's tool registry and
// read by the provider clients when they write a request.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Type "function", copies of the two texts, the schema as given (members in
// their order). Cannot fail.
inline ToolDefinition new_tool_definition(std::string name, std::string description,
                                          nlohmann::ordered_json parameters) {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  return d;
}

// One property of a parameter schema: {"type": type, "description": description}.
inline nlohmann::ordered_json schema_property(std::string_view type, std::string_view description) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// The definition as a whole:
// {"type": ..., "function": {"name": ..., "description": ..., "parameters": ...}}.
inline nlohmann::ordered_json to_json(const ToolDefinition& d) {
  nlohmann::ordered_json function = nlohmann::ordered_json::object();
  function["name"] = d.name;
  function["description"] = d.description;
  function["parameters"] = d.parameters;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = d.type;
  out["function"] = std::move(function);
  return out;
}

// The list as a JSON array of the forms above.
inline nlohmann::ordered_json to_json(std::span<const ToolDefinition> tools) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tools) out.push_back(to_json(t));
  return out;
}

}  // namespace quillmar
