/*
 * Checks how Markdown text becomes a subagent definition, first from strings and then from files
 * in a folder. The parser tests hand text to parse_subagent_definition and compare the fields, or
 * the start of the error text, that come back. The folder tests fill a temporary directory and run
 * three readers over it, which treat trouble differently: load_subagent_definitions drops a file
 * it cannot use and takes a missing folder as empty, list_subagent_files keeps an unreadable file
 * together with its error, and list_markdown_files returns only stems and reports a missing
 * folder.
 */
#include "engine/subagents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using ::testing::ElementsAre;

// Keeps the order of defs, so comparing the result with ElementsAre checks the sorting as well as
// the content.
std::vector<std::string> names(const std::vector<SubagentDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(SubagentFileTest, FrontMatterAndBody) {
  auto review = parse_subagent_definition("review",
                                          "+++\ndescription = \"Reviews code\"\ntools = "
                                          "[\"read_file\", \"search\"]\n+++\nYou review.\n");
  ASSERT_TRUE(review.has_value()) << review.error().text();
  SubagentDefinition expected;
  expected.name = "review";
  expected.description = "Reviews code";
  expected.system_prompt = "You review.";
  expected.tools = std::vector<std::string>{"read_file", "search"};
  EXPECT_EQ(*review, expected);

  // Stresses the looser side of the format: blank lines before the opening marker, CRLF line ends,
  // a key that no field takes, and words after the closing marker, none of which reach the prompt
  // or cause an error.
  auto full = parse_subagent_definition(
      "x.y",
      "\n \n+++\r\nmodel = \"m\"\r\nprovider = \"p\"\r\neffort = \"high\"\r\nmax_iterations = 3\r\n"
      "other = { ignored = true }\r\n+++ trailing words\r\n\r\n  Body\r\n  more  \r\n");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->name, "x.y");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->provider, "p");
  EXPECT_EQ(full->effort, Effort::High);
  EXPECT_EQ(full->max_iterations, 3u);
  // Only the two ends are trimmed. The CRLF and the two spaces before "more" lie inside the body
  // and stay.
  EXPECT_EQ(full->system_prompt, "Body\r\n  more");
  EXPECT_EQ(full->description, "");
  EXPECT_FALSE(full->tools);

  // Text that does not open with the marker is prompt from start to end, so no optional field gets
  // a value.
  auto plain = parse_subagent_definition("p", "  Just a prompt.\n\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->system_prompt, "Just a prompt.");
  EXPECT_EQ(plain->description, "");
  EXPECT_FALSE(plain->model || plain->provider || plain->tools || plain->effort ||
               plain->max_iterations);

  auto empty_body = parse_subagent_definition("e", "+++\ndescription = \"d\"\n+++");
  ASSERT_TRUE(empty_body.has_value());
  EXPECT_EQ(empty_body->system_prompt, "");

  // "+++" followed directly by TOML text starts the TOML text right there.
  auto inline_open = parse_subagent_definition("i", "+++model = \"m\"\n+++\nbody");
  ASSERT_TRUE(inline_open.has_value()) << inline_open.error().text();
  EXPECT_EQ(inline_open->model, "m");
}

TEST(SubagentFileTest, RefusedFrontMatter) {
  struct Case {
    std::string_view text;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"+++\ndescription = \"d\"\nbody", "unterminated '+++' frontmatter block"},
      // The closing line right after the opening one is not seen: the search
      // starts after the opening line's line feed.
      {"+++\n+++\nbody", "unterminated '+++' frontmatter block"},
      {"+++\neffort = \"extreme\"\n+++\n", "invalid frontmatter: "},
      {"+++\nmax_iterations = -1\n+++\n", "invalid frontmatter: "},
      {"+++\nmax_iterations = 1.5\n+++\n", "invalid frontmatter: "},
      {"+++\ntools = \"read_file\"\n+++\n", "invalid frontmatter: "},
      {"+++\ntools = [1]\n+++\n", "invalid frontmatter: "},
      {"+++\ndescription = 5\n+++\n", "invalid frontmatter: "},
      {"+++\nthis is not toml\n+++\n", "invalid frontmatter: "},
  };
  for (const auto& c : cases) {
    auto r = parse_subagent_definition("n", c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start))
        << c.text << " -> " << r.error().text();
  }
}

// A parse error of the front matter points at the line and column that the
// file's editor shows, wherever the front matter begins.
TEST(SubagentFileTest, FrontMatterParseErrorsCountTheWholeFile) {
  struct Case {
    std::string_view text;
    std::string_view diagram;
  };
  const Case cases[] = {
      {"+++\ndescription = \"d\"\nthis is not toml\n+++\nbody",
       "TOML parse error at line 3, column 6\n  |\n3 | this is not toml\n  |      ^\n"},
      {"\n \n+++\r\nmodel = = \"m\"\r\n+++\r\n",
       "TOML parse error at line 4, column 9\n  |\n4 | model = = \"m\"\n  |         ^\n"},
      {"+++model = = 1\n+++\n",
       "TOML parse error at line 1, column 12\n  |\n1 | +++model = = 1\n  |            ^\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_subagent_definition("n", c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    const std::string& text = r.error().text();
    EXPECT_TRUE(text.starts_with("invalid frontmatter: " + std::string(c.diagram)))
        << c.text << " -> " << text;
  }
}

TEST(SubagentDirectoryTest, LoadsValidMarkdownFilesInNameOrder) {
  qm::testing::TempDir dir;
  // Written before a.md, so the expected order a, b cannot simply be the order of creation.
  qm::testing::write_file(dir / "b.md", "B prompt");
  qm::testing::write_file(dir / "a.md", "+++\ndescription = \"first\"\n+++\nA prompt");
  qm::testing::write_file(dir / "notes.txt", "not an agent");
  qm::testing::write_file(dir / "C.MD", "wrong case");
  qm::testing::write_file(dir / ".md", "no stem");
  // This file and the next two fail in different ways: by an effort name that does not exist, a
  // block without an end, and bytes that are not UTF-8. The load still succeeds without them.
  qm::testing::write_file(dir / "bad.md", "+++\neffort = \"max\"\n+++\n");
  qm::testing::write_file(dir / "open.md", "+++\nmodel = \"m\"\n");
  qm::testing::write_file(dir / "binary.md", "\xff\xfe");
  std::filesystem::create_directory(dir / "folder.md");

  auto defs = load_subagent_definitions(dir.path());
  ASSERT_TRUE(defs.has_value()) << defs.error().display();
  EXPECT_THAT(names(*defs), ElementsAre("a", "b"));
  EXPECT_EQ((*defs)[0].description, "first");
  EXPECT_EQ((*defs)[1].system_prompt, "B prompt");

  auto missing = load_subagent_definitions(dir / "nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  auto not_a_dir = load_subagent_definitions(dir / "notes.txt");
  ASSERT_FALSE(not_a_dir.has_value());
  EXPECT_EQ(not_a_dir.error().kind(), EngineErrorKind::Io);
}

// A definition deleted between the read of the folder and the read of its
// file is no longer listed; one still there that cannot be read is, with
// its error.
TEST(SubagentDirectoryTest, ADefinitionDeletedWhileListedIsLeftOut) {
  qm::testing::TempDir dir;
  for (const char* name : {"a.md", "b.md", "c.md"}) qm::testing::write_file(dir / name, "prompt");
  // The callback gets the path of a file before that file is read, which lets the test change the
  // folder at just that moment.
  auto listed = list_subagent_files(dir.path(), [&](const std::filesystem::path& p) {
    if (p.filename() == "b.md") {
      std::filesystem::remove(p);
    } else if (p.filename() == "c.md") {
      std::filesystem::remove(p);
      // Opening a link whose target is absent fails with the same system error as opening a
      // deleted file. The name c.md is still in the folder, though, so the error code alone cannot
      // decide whether to leave the entry out.
      std::filesystem::create_symlink(dir / "nowhere.md", p);
    }
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_TRUE((*listed)[0].definition.has_value());
  EXPECT_EQ((*listed)[1].name, "c");
  EXPECT_FALSE((*listed)[1].definition.has_value());
  EXPECT_NE((*listed)[1].error.value_or("").find("No such file or directory"), std::string::npos);
}

TEST(SubagentDirectoryTest, ListsMarkdownStemsThatAreSkillNames) {
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "zeta.md", "");
  qm::testing::write_file(dir / "Alpha.md", "");
  qm::testing::write_file(dir / "..md", "");  // stem "." is no skill name
  // A stem with two dots in a row is left out as well, although it is an ordinary file name.
  qm::testing::write_file(dir / "a..b.md", "");
  qm::testing::write_file(dir / "readme.txt", "");
  auto stems = list_markdown_files(dir.path());
  ASSERT_TRUE(stems.has_value());
  EXPECT_THAT(*stems, ElementsAre("Alpha", "zeta"));

  auto missing = list_markdown_files(dir / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::Io);
}

}  // namespace
}  // namespace quillmar
