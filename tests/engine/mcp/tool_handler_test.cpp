#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/tool_handler.hpp"

namespace quillmar {
namespace {

using Json = nlohmann::ordered_json;

TEST(ParseMcpArguments, SendsNoArgumentsOrOneObject) {
  for (const char* none : {"", "   ", " \n{}\t", "{}", "\xE2\x80\x83{}"}) {
    auto parsed = parse_mcp_arguments(none);
    ASSERT_TRUE(parsed.has_value()) << none;
    EXPECT_FALSE(parsed->has_value()) << none;
  }
  auto empty_object = parse_mcp_arguments("{ }");
  ASSERT_TRUE(empty_object.has_value());
  EXPECT_EQ(**empty_object, Json::object());
  auto object = parse_mcp_arguments(R"( {"message":"hi","n":[1,2]} )");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((**object)["message"], "hi");
}

TEST(ParseMcpArguments, RefusesWhatIsNotOneObject) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected a map at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mcp_arguments(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), EngineErrorKind::Json) << c.text;
    EXPECT_EQ(parsed.error().text(), c.message) << c.text;
  }
}

TEST(RenderMcpResult, RendersEachKindOfContent) {
  struct Case {
    const char* result;
    const char* text;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"AA==","mimeType":"image/png"}]})",
       "x\n[image: image/png]", false},
      {R"({"content":[{"type":"audio","data":"AA==","mimeType":"audio/wav"}]})",
       "[audio: audio/wav]", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"a://t","text":"body"}}]})", "body",
       false},
      {R"({"content":[{"type":"resource","resource":{"uri":"a://b","blob":"AA==","mimeType":"application/zip"}}]})",
       "[blob: a://b (application/zip)]", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"a://b","blob":"AA=="}}]})",
       "[blob: a://b (unknown)]", false},
      {R"({"content":[{"type":"resource_link","uri":"a://l","name":"l"}]})", "[resource: a://l]",
       false},
      {R"({"content":[]})", "", false},
      {R"({"content":[],"isError":true})", "", true},
      {R"({"content":[{"type":"text","text":"boom"}],"isError":true,"structuredContent":{}})",
       "boom", true},
  };
  for (const auto& c : cases) {
    auto rendered = render_mcp_result(Json::parse(c.result));
    ASSERT_TRUE(rendered.has_value()) << c.result;
    EXPECT_EQ(rendered->text, c.text) << c.result;
    EXPECT_EQ(rendered->is_error, c.is_error) << c.result;
  }
}

TEST(RenderMcpResult, RefusesWhatIsNoToolResult) {
  for (const char* bad : {R"([])", R"({"content":{}})", R"({"content":[{"type":"video"}]})",
                          R"({"content":[{"type":"image","data":"AA=="}]})"}) {
    EXPECT_FALSE(render_mcp_result(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillmar
