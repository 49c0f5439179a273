// Every event payload record against the event catalogue, which the front
// end's types are generated from: the encoded keys, their order, their JSON
// types and which of them may be null.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/acp_client.hpp"
#include "app/dto/events.hpp"
#include "app/ipc/catalogue.hpp"

namespace quillmar::app::dto {
namespace {

using ipc::EventSpec;

// Each payload encoded twice: with every optional member set (and the raw
// JSON members holding values), and with none of them set.
struct Encodings {
  Json filled;
  Json bare;
};

// Keyed by the spelling of EventSpec::payload_type, by which the catalogue test finds a record. A
// payload without optional or raw members, such as ConnectionLostPayload, is the same value in
// both encodings.
std::map<std::string_view, Encodings> encodings() {
  const Json raw = Json{{"path", "a.txt"}, {"lines", Json::array({1, 2})}};
  PermissionRequestPayload permission_filled{"local:a", "s1", "t1", "read_file",
                                             "helper",  raw,  true};
  // A default-constructed Json is null, so the raw input has to come out as null just like the
  // nullopt before it. Required members keep their values, since only a nullable field may be
  // null.
  PermissionRequestPayload permission_bare{"local:a",    "s1",   "t1", "read_file",
                                           std::nullopt, Json(), false};
  return {
      {"ChunkPayload",
       {encode(ChunkPayload{"local:a", "s1", "hello", true}),
        encode(ChunkPayload{"local:a", "s1", "", false})}},
      {"ToolCallPayload",
       {encode(ToolCallPayload{"local:a", "s1", "t1", "read_file", raw}),
        encode(ToolCallPayload{"local:a", "s1", "t1", "read_file", Json()})}},
      {"ToolUpdatePayload",
       {encode(ToolUpdatePayload{"local:a", "s1", "t1", "completed", Json("done")}),
        encode(ToolUpdatePayload{"local:a", "s1", "t1", "unknown", Json()})}},
      {"DonePayload",
       {encode(DonePayload{"local:a", "s1", "context nearly full", true}),
        encode(DonePayload{"local:a", "s1", std::nullopt, false})}},
      {"PermissionRequestPayload", {encode(permission_filled), encode(permission_bare)}},
      {"SessionsChangedPayload",
       {encode(SessionsChangedPayload{"general"}), encode(SessionsChangedPayload{""})}},
      {"EmbeddedReadyPayload",
       {encode(EmbeddedReadyPayload{"general", "p1", "local:general/p1"}),
        encode(EmbeddedReadyPayload{"general", std::nullopt, "local:general"})}},
      {"ProjectStoppedPayload",
       {encode(ProjectStoppedPayload{"local:general/p1"}),
        encode(ProjectStoppedPayload{"local:general/p1"})}},
      {"EmbeddedFailedPayload",
       {encode(EmbeddedFailedPayload{"general", "p1", "local:general/p1", "no provider"}),
        encode(EmbeddedFailedPayload{"general", std::nullopt, "local:general", "no provider"})}},
      {"ConnectionLostPayload",
       {encode(ConnectionLostPayload{"remote:s1"}), encode(ConnectionLostPayload{"remote:s1"})}},
      {"ReplySoFarPayload",
       {encode(ReplySoFarPayload{"local:a", "s1",
                                 Json::array({Json{{"kind", "text"}, {"text", "hi"}}})}),
        encode(ReplySoFarPayload{"local:a", "s1", Json::array()})}},
  };
}

// "unknown" accepts whatever value is there, which suits raw JSON. A name not listed here, such as
// "number", yields false, so a catalogue field of a new type fails until it gets a case. Null does
// not reach this function: expect_fits handles it first.
bool has_type(const Json& value, std::string_view ts_type) {
  if (ts_type == "string") return value.is_string();
  if (ts_type == "boolean") return value.is_boolean();
  return ts_type == "unknown";
}

// The keys of `payload` against `event`'s fields, as failures.
void expect_fits(const EventSpec& event, const Json& payload, bool bare) {
  // A fatal assertion leaves only this helper; the calling test still goes on to the other
  // encoding and the other events.
  ASSERT_TRUE(payload.is_object()) << payload.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  std::vector<std::string> declared;
  for (const auto& field : event.fields) declared.emplace_back(field.key);
  // Comparing the whole lists catches a missing, an extra and a reordered key at once. It has to
  // be fatal, since at() below throws for a key the payload lacks.
  ASSERT_EQ(keys, declared) << payload.dump();
  for (const auto& field : event.fields) {
    const Json& value = payload.at(std::string(field.key));
    // Null is settled by nullability alone; has_type would reject it for a "string" field, hence
    // the continue.
    if (value.is_null()) {
      EXPECT_TRUE(field.nullable) << field.key << " is null in " << payload.dump();
      continue;
    }
    EXPECT_TRUE(has_type(value, field.ts_type))
        << field.key << " is not " << field.ts_type << " in " << payload.dump();
    // What is absent is written as null, not as an empty value.
    if (bare && field.nullable) ADD_FAILURE() << field.key << " is not null in " << payload.dump();
  }
}

// Checks both directions: each event must find its record, and the equal sizes at the end rule out
// a record that no event uses. This relies on one payload type per event: if two events shared
// one, the sizes would differ.
TEST(EventPayloads, EncodeExactlyTheirCatalogueFields) {
  const auto all = encodings();
  for (const EventSpec& event : ipc::event_catalogue()) {
    SCOPED_TRACE(std::string(event.name));
    auto found = all.find(event.payload_type);
    // Fatal because the lines below dereference the iterator, which end() does not allow.
    ASSERT_NE(found, all.end()) << "no record for " << event.payload_type;
    expect_fits(event, found->second.filled, false);
    expect_fits(event, found->second.bare, true);
  }
  // Each record stands for an event of the catalogue.
  EXPECT_EQ(all.size(), ipc::event_catalogue().size());
}

// Compares actual values, where the catalogue test looks only at keys, types and nulls. The dumps
// also show that an optional is written as its plain value and raw input as nested JSON, not as a
// quoted string.
TEST(EventPayloads, FilledOptionalMembersAreWrittenAsGiven) {
  EXPECT_EQ(encode(DonePayload{"c", "s", "note", true}).dump(),
            R"({"connectionId":"c","sessionId":"s","notice":"note","notified":true})");
  EXPECT_EQ(encode(EmbeddedFailedPayload{"g", "p", "c", "m"}).dump(),
            R"({"profileId":"g","projectId":"p","connectionId":"c","message":"m"})");
  EXPECT_EQ(encode(ToolCallPayload{"c", "s", "t", "n", Json{{"a", 1}}}).dump(),
            R"({"connectionId":"c","sessionId":"s","toolCallId":"t","name":"n","input":{"a":1}})");
}

}  // namespace
}  // namespace quillmar::app::dto
