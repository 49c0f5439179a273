// The ids connections are registered under: "local:<profile>" for an agent's
// own connection, "local:<profile>/<project>" for one of its projects',
// "remote:<server>" for a remote server's. The front end and the stored
// settings keep these strings, so their text never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar::app {

inline constexpr std::string_view kLocalConnectionPrefix = "local:";
inline constexpr std::string_view kRemoteConnectionPrefix = "remote:";

// True when `id` begins with "local:".
constexpr bool is_local_connection_id(std::string_view id) noexcept {
  return id.starts_with(kLocalConnectionPrefix);
}

// True for a project's connection: a local id with a "/" anywhere after the
// prefix. Only the prefix and the "/" are looked at.
constexpr bool is_project_connection_id(std::string_view id) noexcept {
  return is_local_connection_id(id) &&
         id.find('/', kLocalConnectionPrefix.size()) != std::string_view::npos;
}

// One connection id, built from its parts or taken apart from its text. A
// plain value: copyable, comparable, safe to share between threads once
// built.
//
// The parts are not checked: a profile id with a "/" in it makes an id that
// reads back as a project's, as the bare strings always did. Profile, project
// and server ids are single path components wherever they are created, so
// this does not happen with stored ones.
class ConnectionId {
 public:
  enum class Kind {
    local,    // an agent's own connection
    project,  // a project's connection, under its agent
    remote,   // a remote agent server's connection
  };

  static ConnectionId local(std::string_view profile);
  static ConnectionId project(std::string_view profile, std::string_view project);
  static ConnectionId remote(std::string_view server);

  // The id `text` names, or nullopt when it has neither prefix. As with the
  // predicates above, only the prefix and the first "/" after a local prefix
  // are looked at: the parts may be empty and may hold any other bytes.
  // parse(text)->str() == text for every text it accepts.
  static std::optional<ConnectionId> parse(std::string_view text);

  // What begins the id of every project connection of `profile`
  // ("local:<profile>/"), for prefix searches over the registry.
  static std::string project_prefix(std::string_view profile);

  Kind kind() const noexcept { return kind_; }
  // An agent's own or one of its projects' connection.
  bool is_local() const noexcept { return kind_ != Kind::remote; }
  bool is_project() const noexcept { return kind_ == Kind::project; }
  bool is_remote() const noexcept { return kind_ == Kind::remote; }

  // The agent's id; empty for a remote connection.
  std::string_view profile() const noexcept;
  // The project's id; empty unless is_project().
  std::string_view project() const noexcept;
  // The server's id; empty unless is_remote().
  std::string_view server() const noexcept;

  // The id's text, as the registry, the front end and the events carry it.
  std::string str() const;

  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;

 private:
  ConnectionId(Kind kind, std::string owner, std::string project)
      : kind_(kind), owner_(std::move(owner)), project_(std::move(project)) {}

  Kind kind_;
  std::string owner_;    // the profile's id, or the server's for a remote one
  std::string project_;  // empty unless a project's
};

}  // namespace quillmar::app
