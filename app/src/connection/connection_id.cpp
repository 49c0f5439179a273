/*
 * Converts connection ids between text and a kind with its parts. A local id is a prefix and a
 * profile, a project id adds a slash and the project, and a remote id is another prefix and a
 * server; what parse accepts, str writes back.
 */
#include "app/connection/connection_id.hpp"

#include <utility>

namespace quillmar::app {

ConnectionId ConnectionId::local(std::string_view profile) {
  return ConnectionId(Kind::local, std::string(profile), {});
}

ConnectionId ConnectionId::project(std::string_view profile, std::string_view project) {
  return ConnectionId(Kind::project, std::string(profile), std::string(project));
}

ConnectionId ConnectionId::remote(std::string_view server) {
  return ConnectionId(Kind::remote, std::string(server), {});
}

std::optional<ConnectionId> ConnectionId::parse(std::string_view text) {
  // Everything after the remote prefix is the server, slashes included.
  if (text.starts_with(kRemoteConnectionPrefix))
    return remote(text.substr(kRemoteConnectionPrefix.size()));
  if (!is_local_connection_id(text)) return std::nullopt;
  const std::string_view rest = text.substr(kLocalConnectionPrefix.size());
  // Only the first slash divides: "a/b/c" gives profile "a" and project "b/c".
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return local(rest);
  return project(rest.substr(0, slash), rest.substr(slash + 1));
}

std::string ConnectionId::project_prefix(std::string_view profile) {
  std::string out(kLocalConnectionPrefix);
  out += profile;
  out += '/';
  return out;
}

// owner_ holds the profile or the server depending on the kind, hence the check; the view lasts no
// longer than this id.
std::string_view ConnectionId::profile() const noexcept {
  return is_remote() ? std::string_view() : std::string_view(owner_);
}

std::string_view ConnectionId::project() const noexcept {
  return project_;
}

std::string_view ConnectionId::server() const noexcept {
  return is_remote() ? std::string_view(owner_) : std::string_view();
}

std::string ConnectionId::str() const {
  switch (kind_) {
    case Kind::local:
      return std::string(kLocalConnectionPrefix) + owner_;
    case Kind::project:
      return project_prefix(owner_) + project_;
    case Kind::remote:
      return std::string(kRemoteConnectionPrefix) + owner_;
  }
  return {};
}

}  // namespace quillmar::app
