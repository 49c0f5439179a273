// Writing JSON text: the one string escaping every writer of the system uses,
// and a small streaming writer for compact and indented documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

// Appends `s` as a JSON string: a double quote, the escaped text, a double
// quote. Escaped are exactly '"', '\\' and the bytes below 0x20 (0x08, 0x09,
// 0x0A, 0x0C, 0x0D as \b \t \n \f \r, the others as \u00xx in lowercase
// hex); every other byte, '/', 0x7F and non-ASCII text included, is copied.
// Ill-formed UTF-8 is written as U+FFFD, one for each maximal ill-formed
// subsequence, so the output is always valid JSON in valid UTF-8.
void write_string(std::string& out, std::string_view s);
// The escaped text of write_string without its quotes, for a JSON string
// joined from several parts.
void write_string_contents(std::string& out, std::string_view s);

void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// The shortest text that reads back as the same double: "1.0", "0.1",
// "1e20", "1.5e-7". Non-finite values have no JSON form and are written as
// null.
void write_f64(std::string& out, double d);

// A streaming writer. With indent 0 the output is compact (no white space at
// all); with indent n every member and element stands on its own line,
// indented by n spaces per level, a key followed by ": ", empty containers
// written "{}" and "[]", and no line feed after the last bracket.
//
// The caller keeps the calls well formed (a key before each object member,
// balanced begin/end); the writer does not check.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double d);
  // Any nlohmann value; objects keep their iteration order. Nesting of any
  // depth is written without recursion.
  Writer& value(const nlohmann::ordered_json& v);
  Writer& value(const nlohmann::json& v);

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  template <class J>
  void write_json(const J& v);
  void before_value();
  void next_item();

  std::string& out_;
  int indent_;
  std::vector<char> first_;  // per open container: no item written yet
  bool after_key_ = false;
};

// A whole value as text, through Writer (compact when indent is 0).
std::string dump(const nlohmann::ordered_json& v, int indent = 0);
std::string dump(const nlohmann::json& v, int indent = 0);

}  // namespace qm::json
