// Reading an agent's config.toml in the application: the record, and every
// failure as the error the user sees.
#include <gtest/gtest.h>

#include <string>

#include "app/profile/config_file.hpp"
#include "support/toml.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// The plain file gives the reference record. The same file with unknown keys added, and again with
// a byte order mark in front, must then load as an equal record.
TEST(LoadProfileConfig, ReadsTheRecordSkippingUnknownKeysAtEveryLevel) {
  const std::string plain =
      "default_provider = \"a\"\n"
      "[tui]\n"
      "[providers.p]\n"
      "api_base = \"b\"\n"
      "default_model = \"m\"\n"
      "models = []\n"
      "[mcp_servers.s]\n"
      "[memory]\n";
  // One unknown key goes into the root and into each of the four tables. The values include an
  // array and an inline table, so skipping has to step over nested values and not just scalars.
  const std::string with_unknown =
      "default_provider = \"a\"\n"
      "top = 1\n"
      "[tui]\n"
      "font = \"mono\"\n"
      "[providers.p]\n"
      "api_base = \"b\"\n"
      "default_model = \"m\"\n"
      "models = []\n"
      "colour = [1, 2]\n"
      "[mcp_servers.s]\n"
      "cwd = \"/tmp\"\n"
      "[memory]\n"
      "backend = { kind = \"x\" }\n";
  TempDir dir;
  write_file(dir / "config.toml", plain);
  // The reference comes from the reader under test, so comparing against it alone would miss a
  // wrong default. The checks that follow pin the defaults by value: a missing effort reads as
  // Default, a missing kind stays unset, and an empty [memory] table still yields a MemoryConfig.
  const Config want = load_profile_config(dir.path()).value();
  EXPECT_EQ(want.providers.at("p").effort, Effort::Default);
  EXPECT_FALSE(want.providers.at("p").kind.has_value());
  EXPECT_EQ(want.memory, MemoryConfig{});  // present and empty: top_k 5
  EXPECT_EQ(want.memory->top_k, 5u);
  // EF BB BF is the UTF-8 byte order mark, which some editors put at the start of a file.
  for (const std::string& text : {with_unknown, "\xEF\xBB\xBF" + plain}) {
    write_file(dir / "config.toml", text);
    EXPECT_EQ(load_profile_config(dir.path()).value(), want) << text;
  }
}

// Every bad file fails with the exact message, and the writers that start by
// reading it (write_profile_providers) fail the same way and change nothing.
TEST(LoadProfileConfig, ReportsEveryFailureExactlyAndChangesNothing) {
  // Shared by the cases where the text is valid UTF-8 but is no valid record. The first two cases
  // fail before any TOML is parsed, so their messages go without it.
  const std::string prefix = "config.toml doesn't parse: ";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    AppError error;
  };
  // Columns count from 1 and the carets span the offending token. "max_iterations = " is 17
  // characters long, so its missing value is reported at column 18, just past the trailing space.
  // A duplicate key is marked at its second appearance. 9223372036854775808 is 2^63, one more than
  // a signed 64-bit integer holds, and is refused as a number; 4294967296 is 2^32, a valid TOML
  // integer that is refused only because max_tokens is a u32.
  const Case cases[] = {
      {"no file", std::nullopt, AppError::not_found("No such file or directory")},
      {"not UTF-8", "default_provider = \"caf\xE9\"\n",
       AppError::other("stream did not contain valid UTF-8")},
      {"a syntax error", "default_provider = \"a\"\nmax_iterations = \n",
       AppError::other(prefix + "TOML parse error at line 2, column 18\n"
                                "  |\n"
                                "2 | max_iterations = \n"
                                "  |                  ^\n"
                                "expected a value\n")},
      {"a duplicate key", "default_provider = \"a\"\ndefault_provider = \"b\"\n",
       AppError::other(prefix + "TOML parse error at line 2, column 1\n"
                                "  |\n"
                                "2 | default_provider = \"b\"\n"
                                "  | ^^^^^^^^^^^^^^^^\n"
                                "duplicate key `default_provider`\n")},
      {"an integer beyond 64 bits",
       "default_provider = \"a\"\nmax_iterations = 9223372036854775808\n",
       AppError::other(prefix + "TOML parse error at line 2, column 18\n"
                                "  |\n"
                                "2 | max_iterations = 9223372036854775808\n"
                                "  |                  ^^^^^^^^^^^^^^^^^^^\n"
                                "integer out of range\n")},
      {"a value of the wrong type", "default_provider = \"a\"\nmax_iterations = \"10\"\n",
       AppError::other(prefix + "TOML parse error at line 2, column 18\n"
                                "  |\n"
                                "2 | max_iterations = \"10\"\n"
                                "  |                  ^^^^\n"
                                "invalid type: string \"10\", expected u64\n")},
      {"an effort in capitals",
       "default_provider = \"a\"\n[providers.x]\napi_base = \"b\"\ndefault_model = \"m\"\n"
       "models = []\neffort = \"Medium\"\n",
       AppError::other(prefix +
                       "TOML parse error at line 6, column 10\n"
                       "  |\n"
                       "6 | effort = \"Medium\"\n"
                       "  |          ^^^^^^^^\n"
                       "unknown variant `Medium`, expected one of `default`, `low`, `medium`, "
                       "`high`\n")},
      {"an empty file", "",
       AppError::other(prefix + "TOML parse error at line 1, column 1\n"
                                "  |\n"
                                "1 | \n"
                                "  | ^\n"
                                "missing field `default_provider`\n")},
      {"max_tokens beyond 32 bits",
       "default_provider = \"a\"\n[providers.x]\napi_base = \"b\"\ndefault_model = \"m\"\n"
       "models = []\nmax_tokens = 4294967296\n",
       AppError::other(prefix + "TOML parse error at line 6, column 14\n"
                                "  |\n"
                                "6 | max_tokens = 4294967296\n"
                                "  |              ^^^^^^^^^^\n"
                                "invalid value: integer `4294967296`, expected u32\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the "no file" case from finding the file of an earlier
    // one.
    TempDir dir;
    if (c.text) write_file(dir / "config.toml", *c.text);
    auto loaded = load_profile_config(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);

    auto written = write_profile_providers(dir.path(), {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    if (c.text) {
      // Compared byte for byte, since a writer that had reformatted or truncated the bad file
      // would destroy what the user still has to repair.
      EXPECT_EQ(read_file(dir / "config.toml"), *c.text);
    } else {
      // A missing file has to stay missing: the writer must not create one holding only providers.
      EXPECT_FALSE(fs::exists(dir / "config.toml"));
    }
  }
  TempDir dir;
  // A directory under the file's name needs its own check, because a Case can only describe text
  // or no file. The path exists, so the error is of the other kind and not not_found.
  fs::create_directory(dir / "config.toml");
  EXPECT_EQ(load_profile_config(dir.path()).error(), AppError::other("Is a directory"));
}

// Calls the providers reader directly on a node of a parsed document. Its errors have the same
// layout as those above but lack the config.toml prefix, as the function is not tied to that file.
TEST(DeserializeProviderConfig, ReadsATableOfProviderTables) {
  const std::string text =
      "[providers.b]\napi_base = \"x\"\ndefault_model = \"m\"\nmodels = [\"m\"]\nkind = "
      "\"gemini\"\n"
      "[providers.a]\napi_base = \"y\"\ndefault_model = \"n\"\nmodels = []\n";
  auto doc = qm::toml::Document::parse(text);
  ASSERT_TRUE(doc);
  // The source text is passed along with the node because an error message quotes the line it
  // points at.
  auto map = deserialize_provider_config(*doc->get({"providers"}), text);
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 2u);
  // The file lists b before a, so finding a first shows that the map is ordered by name and not by
  // position in the file.
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("b").kind, ProviderKind::Gemini);

  // The error marks the whole inline table that lacks the key. "providers = { a = " takes 18
  // characters, so the table starts at column 19. models is absent too, but default_model is the
  // one reported.
  const std::string bad = "providers = { a = { api_base = \"y\" } }\n";
  auto bad_doc = qm::toml::Document::parse(bad);
  auto refused = deserialize_provider_config(*bad_doc->get({"providers"}), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::other("TOML parse error at line 1, column 19\n"
                                             "  |\n"
                                             "1 | providers = { a = { api_base = \"y\" } }\n"
                                             "  |                   ^^^^^^^^^^^^^^^^^^\n"
                                             "missing field `default_model`\n"));
}

}  // namespace
}  // namespace quillmar::app
