/*
 * Checks that a name turns into <directory>/<name>.md only when it is one plain path component,
 * and that a refusal quotes the name.
 */
#include "app/ipc/named_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::app::ipc {
namespace {

TEST(NamedMarkdownPath, AcceptsOnlyOnePlainComponent) {
  EXPECT_EQ(named_markdown_path("/d/agents", "notes").value(), "/d/agents/notes.md");
  EXPECT_EQ(named_markdown_path("/d/agents", "my notes.v2").value(), "/d/agents/my notes.v2.md");
  // Two letters precede this colon; with a single letter, as in C:x or x:y below, the name is
  // refused.
  EXPECT_EQ(named_markdown_path("/d/agents", "ab:c").value(), "/d/agents/ab:c.md");

  // The explicit lengths keep the NUL byte; the bare literal would end at "notes", a valid name.
  const std::string refused[] = {
      "",
      ".",
      "..",
      "../x",
      "a/b",
      "a\\b",
      "/abs",
      "\\abs",
      "a/",
      "C:",
      "C:x",
      "z:\\x",
      "x:y",
      "a..b",
      std::string("notes\0", 6),
      std::string("\0", 1),
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto path = named_markdown_path("/d/agents", name);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), AppError::invalid("Invalid name '" + name +
                                              "': must be a single path component without '..'"));
  }
}

}  // namespace
}  // namespace quillmar::app::ipc
