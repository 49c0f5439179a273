#include <gtest/gtest.h>

#include "app/dto/payload.hpp"
#include "samples.hpp"

namespace quillmar::app::dto {
namespace {

// Every sample is written as its exact text, and that text decodes back to
// a value that is written the same way (so decode and encode agree on every
// key, name and number).
TEST(PayloadEncode, EachSampleAsExactJsonAndBack) {
  for (const auto& s : testing::samples()) {
    SCOPED_TRACE(s.json);
    EXPECT_EQ(s.encoded.dump(), s.json);
    auto doc = qm::json::read(s.json);
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto again = s.reencode(doc->root());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->dump(), s.json);
    EXPECT_EQ(check_payload(s.type, doc->root()), std::nullopt);
  }
}

TEST(PayloadEncode, ListsAndOptionalResults) {
  const std::vector<ProfileTemplateDto> templates = {
      {.id = "general", .name = "General", .description = "d", .icon = "ai-brain"}};
  EXPECT_EQ(encode(templates).dump(),
            R"([{"id":"general","name":"General","description":"d","icon":"ai-brain"}])");
  EXPECT_EQ(encode(std::vector<ServerDto>{}).dump(), "[]");
  EXPECT_EQ(encode(std::vector<std::string>{"a", "b"}).dump(), R"(["a","b"])");
  // `activate_session` answers null while a turn is running.
  EXPECT_EQ(encode(std::optional<SessionSettingsDto>{}).dump(), "null");
  EXPECT_EQ(encode(std::optional<SessionSettingsDto>{SessionSettingsDto{}}).dump(),
            R"({"mode":"code","effort":"default","provider":null})");
  EXPECT_EQ(encode(std::optional<EffortLevel>{EffortLevel::Medium}).dump(), R"("medium")");
}

}  // namespace
}  // namespace quillmar::app::dto
