/*
 * Checks how tool calls are looked up, replaced and restricted by name, using fake tools in place
 * of real ones. A registry holds the tools, and the overlay and scoped executors wrap one and
 * answer the same definitions, execute and traits calls, so the tests compare what each layer
 * changes with what it passes through. The remaining tests cover the JSON form of a definition,
 * the decoding of arguments into a struct and the names of tool kinds.
 */
#include "engine/tools/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../agent/test_tools.hpp"

namespace quillmar {
namespace {

using test::fake_tool;
using test::kReadTraits;
using ::testing::ElementsAre;

// Keeps the order of the definitions, so ElementsAre on the result checks order as well as
// content.
std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

ToolContext plain_context() {
  // The values are matched to ToolContext's fields by position, so reordering those fields
  // requires a change here.
  return ToolContext{{}, nullptr, "/work", std::nullopt, local_only_file_system()};
}

std::shared_ptr<ToolRegistry> registry_of(std::vector<std::shared_ptr<const Tool>> tools) {
  auto r = std::make_shared<ToolRegistry>();
  // Registers in list order, which matters when two tools share a name: the later one wins.
  for (auto& t : tools) register_tool(*r, std::move(t));
  return r;
}

TEST(ToolRegistryTest, OrdersByNameBytesAndLaterRegistrationReplaces) {
  auto later = fake_tool("read_file", kReadTraits,
                         [](auto, auto&) { return EngineResult<std::string>("the later one"); });
  auto r = registry_of(
      {fake_tool("search"), fake_tool("read_file"), fake_tool("Zeta"), fake_tool("read"), later});

  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_THAT(names(r->definitions()), ElementsAre("Zeta", "read", "read_file", "search"));
  // Five tools were registered, but the two named read_file leave one entry.
  EXPECT_EQ(r->size(), 4u);
  auto out = r->execute("read_file", "{}", plain_context());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "the later one");
  // The first read_file was made with default traits, so this shows that the replacement brought
  // its own.
  EXPECT_EQ(r->traits("read_file"), kReadTraits);
}

TEST(ToolRegistryTest, UnknownNamesAreToolExecutionErrorsAndOtherTraits) {
  ToolRegistry empty;
  EXPECT_TRUE(empty.definitions().empty());
  auto out = empty.execute("nope", "{}", plain_context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), EngineErrorKind::ToolExecution);
  EXPECT_EQ(out.error().display(), "Tool execution error: Unknown tool: nope");
  // An unknown name gets the fallback traits instead of an error, and these are not read-only, so
  // a caller cannot mistake an unknown tool for one that only reads.
  EXPECT_EQ(empty.traits("nope"), other_tool_traits());
  EXPECT_FALSE(empty.traits("nope").read_only);
}

TEST(OverlayExecutorTest, ReplacesInPlaceOrAppendsAndRoutesByName) {
  // The inner registry already has a delegate_task, so the overlay takes over its position, its
  // calls and its traits, while "a" still reaches the inner tool.
  auto inner = registry_of({fake_tool("a"), fake_tool("delegate_task"), fake_tool("z")});
  auto overlay_tool = fake_tool("delegate_task", test::kShellTraits,
                                [](auto, auto&) { return EngineResult<std::string>("overlay"); });

  OverlayExecutor over(inner, overlay_tool);
  auto defs = over.definitions();
  EXPECT_THAT(names(defs), ElementsAre("a", "delegate_task", "z"));
  EXPECT_EQ(*over.execute("delegate_task", "{}", plain_context()), "overlay");
  EXPECT_EQ(*over.execute("a", "{}", plain_context()), "a ran with {}");
  EXPECT_EQ(over.traits("delegate_task"), test::kShellTraits);
  EXPECT_EQ(over.traits("a"), other_tool_traits());

  auto without = registry_of({fake_tool("z"), fake_tool("a")});
  OverlayExecutor appended(without, overlay_tool);
  // The registry sorts its own tools to a, z. The overlay's tool goes after them and is not sorted
  // in, although "delegate_task" would come before "z".
  EXPECT_THAT(names(appended.definitions()), ElementsAre("a", "z", "delegate_task"));
}

TEST(ScopedExecutorTest, FiltersDefinitionsAndRefusesUnlistedCallsAsPlainText) {
  auto inner = registry_of({fake_tool("write_file"), fake_tool("search", search_tool_traits()),
                            fake_tool("read_file", kReadTraits)});
  // The name "missing" is listed on purpose without a tool behind it, to separate what the list
  // allows from what the inner executor has.
  ScopedExecutor scoped({"read_file", "search", "missing"}, inner);

  // Inner order, not list order; a listed name the inner executor lacks is
  // simply not offered.
  EXPECT_THAT(names(scoped.definitions()), ElementsAre("read_file", "search"));

  auto refused = scoped.execute("write_file", "{}", plain_context());
  // A refusal is a successful result whose text explains it, not an error. The names in it follow
  // the list's order and include "missing", unlike the definitions.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            "Tool 'write_file' is not available to this agent. Available tools: read_file, "
            "search, missing");

  // Being listed, this name passes the filter, and the inner registry then reports it as unknown.
  auto missing = scoped.execute("missing", "{}", plain_context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Tool execution error: Unknown tool: missing");

  // Traits pass through whether or not the name is listed.
  EXPECT_EQ(scoped.traits("write_file"), other_tool_traits());
  EXPECT_EQ(scoped.traits("read_file"), kReadTraits);

  // An empty list allows nothing; it does not mean "no restriction".
  ScopedExecutor none({}, inner);
  EXPECT_TRUE(none.definitions().empty());
  EXPECT_EQ(*none.execute("read_file", "{}", plain_context()),
            "Tool 'read_file' is not available to this agent. Available tools: ");
}

TEST(ScopedExecutorTest, ReadOnlyNamesGiveArchitectModesToolSet) {
  auto inner = registry_of(
      {fake_tool("write_file", edit_tool_traits()), fake_tool("search", search_tool_traits()),
       fake_tool("read_file", kReadTraits), fake_tool("mcp__thing", other_tool_traits())});
  // Names are picked by their tools' traits and come in registry order, so write_file and
  // mcp__thing drop out.
  auto allowed = read_only_tool_names(*inner);
  EXPECT_THAT(allowed, ElementsAre("read_file", "search"));
  ScopedExecutor architect(allowed, inner);
  EXPECT_THAT(names(architect.definitions()), ElementsAre("read_file", "search"));
}

TEST(ToolDefinitionTest, JsonFormKeepsKeyOrder) {
  // With ordered_json, "zeta" stays before "alpha"; plain nlohmann::json would sort them. A braced
  // list whose elements are all pairs starting with a string becomes an object, while {"zeta"}
  // becomes a one-element array.
  nlohmann::ordered_json params = {
      {"type", "object"},
      {"properties", {{"zeta", {{"type", "string"}}}, {"alpha", {{"type", "integer"}}}}},
      {"required", {"zeta"}}};
  auto d = new_tool_definition("t", "does things", params);
  EXPECT_EQ(d.type, "function");
  EXPECT_EQ(to_json(d).dump(),
            R"({"type":"function","function":{"name":"t","description":"does things",)"
            R"("parameters":{"type":"object","properties":{"zeta":{"type":"string"},)"
            R"("alpha":{"type":"integer"}},"required":["zeta"]}}})");
}

struct PathArgs {
  std::string path;
  std::optional<std::uint64_t> limit;
};

// Each TRY returns the first failure to the caller, so a PathArgs comes out only when every step
// succeeded. Unknown keys are tolerated, and a null limit is accepted like an absent one.
qm::json::Decoded<PathArgs> decode_path_args(qm::json::Value v) {
  static constexpr std::string_view kFields[] = {"path", "limit"};
  static constexpr qm::json::RecordSpec kSpec{"struct PathArgs", kFields, 1};
  auto r = TRY(qm::json::Record::open(v, kSpec));
  PathArgs a;
  a.path = TRY(r.required("path", qm::json::decode_string));
  a.limit = TRY(r.optional("limit", decode_usize));
  return a;
}

TEST(ParseToolArgsTest, FailuresCarryTheReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: parses
  };
  // For a bad value the column is that of its last character: in {"path":"a","limit":-1} the value
  // fills columns 21 and 22, and the message says 22. A missing field is reported at the closing
  // brace, column 2 of {}.
  const Case cases[] = {
      {R"({"path":"a","unknown":1})", ""},
      {R"({"path":"a","limit":null})", ""},
      {"", "failed to parse arguments: EOF while parsing a value at line 1 column 0"},
      {"not json", "failed to parse arguments: expected ident at line 1 column 2"},
      {"{}", "failed to parse arguments: missing field `path` at line 1 column 2"},
      {R"({"path":5})",
       "failed to parse arguments: invalid type: integer `5`, expected a string at line 1 "
       "column 9"},
      {R"({"path":"a","limit":-1})",
       "failed to parse arguments: invalid value: integer `-1`, expected usize at line 1 "
       "column 22"},
      {R"({"path":"a","limit":"3"})",
       "failed to parse arguments: invalid type: string \"3\", expected usize at line 1 "
       "column 23"},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_args(c.text, decode_path_args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::Parse) << c.text;
    // Compares text(), which lacks the prefix naming the error kind that display() puts in front;
    // the kind is checked separately above.
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(ToolKindTest, ProtocolNames) {
  EXPECT_EQ(to_string(ToolKind::Read), "read");
  EXPECT_EQ(to_string(ToolKind::SwitchMode), "switch_mode");
  EXPECT_EQ(to_string(ToolKind::Other), "other");
  // Fixes the numeric value as well as the name, so renumbering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ToolKind::Other), 9);
}

}  // namespace
}  // namespace quillmar
