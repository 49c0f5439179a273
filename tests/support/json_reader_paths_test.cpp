// The strict reader's fast path against nlohmann's: where the fast one reads
// a text, it must build exactly the nodes the other builds (positions, sizes,
// strings, number kinds and values), since errors and everything after them
// are worded from those nodes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "json/reader_paths.hpp"

namespace qm::json {
namespace {

using detail::DocumentData;
using detail::Node;

std::string describe(const Node& n) {
  std::string out = "type " + std::to_string(static_cast<int>(n.type)) + " pos " +
                    std::to_string(n.pos) + " end " + std::to_string(n.end) + " size " +
                    std::to_string(n.size) + " span " + std::to_string(n.span);
  switch (n.type) {
    case Type::Bool:
      out += n.boolean ? " true" : " false";
      break;
    case Type::Unsigned:
    case Type::Signed:
    case Type::Float:
      out += " bits " + std::to_string(n.u);  // doubles compared bit for bit: -0.0 counts
      break;
    case Type::String:
      out += " \"" + std::string(n.str, n.size) + "\"";
      break;
    default:
      break;
  }
  return out;
}

std::vector<std::string> nodes(const DocumentData& doc) {
  std::vector<std::string> out;
  for (const Node& n : doc.nodes) out.push_back(describe(n));
  return out;
}

// True when the fast path read the text; then both paths must agree.
bool expect_same(std::string_view text, std::size_t max_depth = kMaxDepth) {
  DocumentData fast;
  fast.text = text;
  const bool fast_ok = detail::read_fast(fast, max_depth);
  DocumentData slow;
  slow.text = text;
  const std::optional<Error> error = detail::read_wording_errors(slow, max_depth);
  if (fast_ok) {
    EXPECT_FALSE(error.has_value()) << text << ": " << error->to_string();
    if (!error) {
      EXPECT_EQ(nodes(fast), nodes(slow)) << text;
    }
  }
  return fast_ok;
}

TEST(JsonReaderPaths, WellFormedTextsReadTheSameOnBothPaths) {
  const char* const texts[] = {
      R"({"sessionId":"0b6f","content":"What is this?","images":[{"data":"QUJD+/==","mimeType":"image/png"}],"connectionId":null})",
      " \t\r\n[ 1 , -1 , 0 , -0 , 0.5 , -2.5e-3 , 1E+2 , 18446744073709551615 , "
      "18446744073709551616 ,"
      " -9223372036854775808 , -9223372036854775809 , 1e308 , 123456789012345678901234567890 ] \n",
      R"({"a":{"b":{"c":[[],{},[{}]]}},"e":"","t":true,"f":false,"n":null})",
      R"(["esc \" \\ \/ \b \f \n \r \t", "\u0041\u00e9\u20ac\ud83d\ude00", "naïve 日本語 😀", "\u0000"])",
      R"({"dup":1,"dup":"two","":0})",
      "\"top-level string\"",
      "42",
      "null",
  };
  for (const char* text : texts) EXPECT_TRUE(expect_same(text)) << text;
}

// Texts the fast path must leave to the other one, which words the fault.
TEST(JsonReaderPaths, FaultsAreLeftToTheWordingPath) {
  const std::string texts[] = {
      "",
      "[1,]",
      R"({"a":1,})",
      "[1 2]",
      R"({"a" 1})",
      "[01]",
      "[1.]",
      "[-]",
      "[1e]",
      "[1e400]",
      "tru",
      "nul",
      R"(["\x"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      "[\"a\x01\"]",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"unterminated",
      "[1] x",
      std::string("[1]\0", 4),
      std::string("[\"a\0\"]", 6),
      "{1:2}",
  };
  for (const std::string& text : texts) EXPECT_FALSE(expect_same(text)) << text;
  // Nesting: up to the limit is read, one more level is left over.
  EXPECT_TRUE(expect_same("[[[[]]]]", 4));
  EXPECT_FALSE(expect_same("[[[[[]]]]]", 4));
}

// Every cut and every single-byte change of a text holding each kind of
// value: wherever the fast path reads the result, it reads it as nlohmann's
// path does.
TEST(JsonReaderPaths, CutsAndByteChangesReadTheSameOnBothPaths) {
  const std::string sample =
      R"({"k":[0,-1,2.5e1,true,false,null,"s\n\u00e9é",{"":[]}],"x":18446744073709551616})";
  constexpr std::string_view kBytes = "\"\\{}[],:0-1eE+. \x01\x7f\xc3\xff";
  std::size_t read_fast = 0;
  for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
    read_fast += expect_same(sample.substr(0, cut));
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    for (char b : kBytes) {
      std::string changed = sample;
      changed[i] = b;
      read_fast += expect_same(changed);
    }
  }
  EXPECT_GT(read_fast, 100u);  // the comparison is not empty
}

}  // namespace
}  // namespace qm::json
