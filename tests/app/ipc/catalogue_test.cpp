/*
 * Checks the command and event tables for consistency with themselves and with the parameter
 * records that decode the arguments. The tests walk the catalogue and look at names, keys,
 * argument types and flags, and pin the totals and the events in order. Adding, removing or
 * reclassifying a command therefore means updating the numbers here. One test feeds deliberately
 * mismatched records to the record check, to show that it can fail.
 */
#include "app/ipc/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/dto/params.hpp"
#include "app/ipc/arguments.hpp"

namespace quillmar::app::ipc {
namespace {

TEST(CommandCatalogue, HoldsTheCommandsOnceWithKeysInCamelCase) {
  auto catalogue = command_catalogue();
  std::map<CommandKind, int> kinds;
  std::set<std::string_view> names;
  int documented = 0;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const CommandSpec& spec = catalogue[i];
    SCOPED_TRACE(spec.name);
    // insert() reports false for a name already seen, so a duplicate fails here.
    EXPECT_TRUE(names.insert(spec.name).second);
    EXPECT_GE(spec.name.size(), 10u);
    EXPECT_LE(spec.name.size(), 26u);
    // Lookup by name must lead back to the same position in the table.
    EXPECT_EQ(find_command(spec.name), i);
    ++kinds[spec.kind];
    if (!spec.doc.empty()) {
      ++documented;
      EXPECT_EQ(spec.doc.front(), ' ');
    }
    std::set<std::string_view> keys;
    for (const ArgSpec& arg : spec.args) {
      EXPECT_EQ(arg.key, camel_case(arg.name));
      EXPECT_TRUE(keys.insert(arg.key).second) << arg.key;
      // A payload type name is present exactly when the kind is Payload; the other kinds leave it
      // empty.
      EXPECT_EQ(arg.type.kind == ValueKind::Payload, !arg.type.payload.empty());
      // Unit carries no value, so it is not allowed as the type of an argument.
      EXPECT_NE(arg.type.kind, ValueKind::Unit);
      if (arg.key == "connectionId") {
        EXPECT_TRUE(arg.type.nullable);
      }
    }
  }
  // The two kinds below add up to this total: 50 + 27 = 77.
  EXPECT_EQ(catalogue.size(), 77u);
  // The seven that ran in the dispatcher's own module are plain synchronous
  // commands of their features.
  EXPECT_EQ(kinds[CommandKind::Sync], 50);
  EXPECT_EQ(kinds[CommandKind::Async], 27);
  EXPECT_EQ(documented, 34);
  EXPECT_EQ(catalogue.front().name, "list_all_sessions");
  EXPECT_EQ(catalogue.back().name, "track_view_opened");
}

TEST(CommandCatalogue, MarksWhatCannotFailAndWhatIsDeclaredAsync) {
  std::set<std::string_view> infallible, no_result_type;
  int declared_async = 0;
  for (const CommandSpec& spec : command_catalogue()) {
    if (!spec.can_fail) infallible.insert(spec.name);
    if (!spec.has_result_type) no_result_type.insert(spec.name);
    if (spec.declared_async()) ++declared_async;
  }
  EXPECT_THAT(infallible, ::testing::UnorderedElementsAre(
                              "list_connections", "list_known_providers", "list_profile_templates",
                              "get_analytics_enabled", "track_view_opened"));
  EXPECT_THAT(no_result_type, ::testing::ElementsAre("track_view_opened"));
  // One fewer than the 27 commands of kind Async counted above, so being declared async and having
  // that kind are separate properties.
  EXPECT_EQ(declared_async, 26);
}

// The parameter record of each command has one member per declared
// argument, in order, of a C++ type that reads the argument's wire type.
TEST(CommandCatalogue, EveryCommandsRecordFitsItsArguments) {
  for (const CommandSpec& spec : command_catalogue()) {
    SCOPED_TRACE(spec.name);
    ASSERT_NE(spec.params, nullptr);
    // check() returns nullopt for a fit and otherwise a text naming the first mismatch, which
    // gtest prints on failure.
    EXPECT_EQ(spec.params->check(spec.args), std::nullopt);
  }
}

TEST(CommandCatalogue, ARecordThatDoesNotFitItsArgumentsIsFound) {
  // `kIdFlag` differs from a plain text id in kind, `kOptional` in being nullable. IdParams fits
  // neither, while ProfileParams takes a nullable text. A wrong number of members is reported
  // before the types are compared.
  constexpr ArgSpec kTwo[] = {{"id", "id", {ValueKind::Text}}, {"on", "on", {ValueKind::Flag}}};
  constexpr ArgSpec kIdFlag[] = {{"id", "id", {ValueKind::Flag}}};
  constexpr ArgSpec kOptional[] = {{"id", "id", {ValueKind::Text, {}, false, true}}};
  EXPECT_EQ(check_params<dto::IdEnabledParams>(kTwo), std::nullopt);
  EXPECT_EQ(check_params<dto::IdParams>(kTwo),
            "the parameter record has 1 members for 2 arguments");
  EXPECT_EQ(check_params<dto::IdParams>(kIdFlag), "member for `id` has another wire type");
  EXPECT_EQ(check_params<dto::IdParams>(kOptional), "member for `id` has another wire type");
  EXPECT_EQ(check_params<dto::ProfileParams>(kOptional), std::nullopt);
}

// An underscore goes only when a letter follows, and that letter becomes upper case. Before a
// digit or at the end it stays, as in `a_1` and `trailing_`.
TEST(CamelCase, DropsUnderscoresBeforeLetters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"connection_id", "connectionId"},
      {"tool_call_id", "toolCallId"},
      {"default_provider_from", "defaultProviderFrom"},
      {"name", "name"},
      {"a_1", "a_1"},
      {"trailing_", "trailing_"},
  };
  for (auto [snake, camel] : cases) EXPECT_EQ(camel_case(snake), camel) << snake;
}

TEST(EventCatalogue, ListsTheEventsInOrder) {
  std::vector<std::string_view> names;
  for (const EventSpec& event : event_catalogue()) names.push_back(event.name);
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "stream:chunk", "stream:tool_call", "stream:tool_update", "stream:done",
                         "permission:request", "sessions:changed", "embedded:ready",
                         "project:stopped", "embedded:failed", "connection:lost", "stream:so_far"));
}

}  // namespace
}  // namespace quillmar::app::ipc
