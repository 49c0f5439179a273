#include "app/connection/connection_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmar::app {
namespace {

using Kind = ConnectionId::Kind;

// Every id built from parts has the text the registry has always used, and
// reads back as the same parts.
TEST(ConnectionId, BuildsTheRegisteredTextAndReadsItBack) {
  struct Case {
    ConnectionId id;
    const char* text;
    Kind kind;
    const char* profile;
    const char* project;
    const char* server;
  };
  const Case cases[] = {
      {ConnectionId::local("default"), "local:default", Kind::local, "default", "", ""},
      {ConnectionId::project("default", "p1"), "local:default/p1", Kind::project, "default", "p1",
       ""},
      {ConnectionId::remote("s-9"), "remote:s-9", Kind::remote, "", "", "s-9"},
      {ConnectionId::local(""), "local:", Kind::local, "", "", ""},
      {ConnectionId::project("", ""), "local:/", Kind::project, "", "", ""},
      {ConnectionId::remote(""), "remote:", Kind::remote, "", "", ""},
      {ConnectionId::remote("a/b:c"), "remote:a/b:c", Kind::remote, "", "", "a/b:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.id.str(), c.text);
    EXPECT_EQ(c.id.kind(), c.kind);
    EXPECT_EQ(c.id.profile(), c.profile);
    EXPECT_EQ(c.id.project(), c.project);
    EXPECT_EQ(c.id.server(), c.server);
    EXPECT_EQ(c.id.is_local(), c.kind != Kind::remote);
    EXPECT_EQ(c.id.is_project(), c.kind == Kind::project);
    EXPECT_EQ(c.id.is_remote(), c.kind == Kind::remote);
    EXPECT_EQ(ConnectionId::parse(c.text), c.id);
  }
}

// parse accepts exactly the texts the prefix predicates accept, splits a
// local id at its first "/", and gives back the text it was given.
TEST(ConnectionId, ParseAcceptsWhatThePredicatesAccept) {
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // nullopt: refused
    const char* owner;         // profile or server
    const char* project;
  };
  const Case cases[] = {
      {"local:a", Kind::local, "a", ""},
      {"local:a/p", Kind::project, "a", "p"},
      {"local:a/p/q", Kind::project, "a", "p/q"},
      {"local:/", Kind::project, "", ""},
      {"local:/p", Kind::project, "", "p"},
      {"local:", Kind::local, "", ""},
      {"local:local:a", Kind::local, "local:a", ""},
      {"remote:s", Kind::remote, "s", ""},
      {"remote:s/p", Kind::remote, "s/p", ""},
      {"remote:", Kind::remote, "", ""},
      {"local/a:b", std::nullopt, "", ""},
      {"Local:a/p", std::nullopt, "", ""},
      {"REMOTE:s", std::nullopt, "", ""},
      {" local:a", std::nullopt, "", ""},
      {"local", std::nullopt, "", ""},
      {"remote", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ConnectionId::parse(c.text);
    EXPECT_EQ(parsed.has_value(),
              is_local_connection_id(c.text) || std::string_view(c.text).starts_with("remote:"));
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind(), *c.kind);
    EXPECT_EQ(parsed->is_project(), is_project_connection_id(c.text));
    EXPECT_EQ(parsed->is_local(), is_local_connection_id(c.text));
    EXPECT_EQ(parsed->is_remote() ? parsed->server() : parsed->profile(), c.owner);
    EXPECT_EQ(parsed->project(), c.project);
    EXPECT_EQ(parsed->str(), c.text);
  }
}

// The project prefix begins every project id of that agent and no id of
// another agent whose name merely starts the same way.
TEST(ConnectionId, ProjectPrefixMatchesOnlyThatAgentsProjects) {
  const std::string prefix = ConnectionId::project_prefix("a");
  EXPECT_EQ(prefix, "local:a/");
  EXPECT_TRUE(ConnectionId::project("a", "p").str().starts_with(prefix));
  EXPECT_FALSE(ConnectionId::local("a").str().starts_with(prefix));
  EXPECT_FALSE(ConnectionId::project("ab", "p").str().starts_with(prefix));
  EXPECT_FALSE(ConnectionId::remote("a/p").str().starts_with(prefix));
}

}  // namespace
}  // namespace quillmar::app
