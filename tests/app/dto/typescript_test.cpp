#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dto/payload.hpp"
#include "samples.hpp"

namespace quillmar::app::dto {
namespace {

struct DeclaredField {
  std::string key;
  std::string type;             // without `| null`
  bool may_be_missing = false;  // `key?: T`
  bool nullable = false;        // `key: T | null`
};

struct Declaration {
  std::vector<DeclaredField> fields;
  std::set<std::string> variants;  // for a string union
  bool is_union = false;
};

// Reads back the declarations in the form the generator writes them: one
// `export type` per type, a record's fields one per line.
std::map<std::string, Declaration> parse(const std::string& ts) {
  std::map<std::string, Declaration> out;
  std::istringstream in(ts);
  std::string line;
  Declaration* open = nullptr;
  while (std::getline(in, line)) {
    const std::string prefix = "export type ";
    if (line.rfind(prefix, 0) == 0) {
      const auto eq = line.find(" = ");
      const std::string name = line.substr(prefix.size(), eq - prefix.size());
      EXPECT_FALSE(out.count(name)) << "declared twice: " << name;
      Declaration& d = out[name];
      const std::string rest = line.substr(eq + 3);
      if (rest == "{") {
        open = &d;
      } else if (rest.front() == '"') {
        d.is_union = true;
        for (std::size_t i = 0; (i = rest.find('"', i)) != std::string::npos;) {
          const auto end = rest.find('"', i + 1);
          d.variants.insert(rest.substr(i + 1, end - i - 1));
          i = end + 1;
        }
      }
      continue;
    }
    if (open == nullptr) continue;
    if (line == "};") {
      open = nullptr;
      continue;
    }
    if (line.rfind("  /**", 0) == 0 || line.rfind("   *", 0) == 0) continue;
    EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    EXPECT_EQ(line.back(), ';') << line;
    const auto colon = line.find(':');
    DeclaredField f;
    f.key = line.substr(2, colon - 2);
    if (f.key.back() == '?') {
      f.key.pop_back();
      f.may_be_missing = true;
    }
    f.nullable = line.size() > 8 && line.compare(line.size() - 8, 8, " | null;") == 0;
    f.type = line.substr(colon + 2, line.size() - colon - 3 - (f.nullable ? 7 : 0));
    open->fields.push_back(f);
  }
  return out;
}

// Each sample's JSON must be what its declaration says: its keys declared
// and in declared order, null only where declared nullable, a key left out
// only where declared optional. Every declared type and enumeration value
// has a sample, so nothing is declared that is not checked.
TEST(PayloadTypescript, DeclarationsMatchWhatIsWritten) {
  const std::string ts = typescript_payload_declarations();
  const auto declarations = parse(ts);
  std::map<std::string, std::set<std::string>> seen_variants;
  std::set<std::string> seen_types;

  for (const auto& s : testing::samples()) {
    SCOPED_TRACE(s.json);
    const auto it = declarations.find(std::string(s.type));
    ASSERT_NE(it, declarations.end()) << "no declaration of " << s.type;
    const Declaration& d = it->second;
    seen_types.insert(std::string(s.type));
    if (d.is_union) {
      ASSERT_TRUE(s.encoded.is_string());
      EXPECT_TRUE(d.variants.count(s.encoded.get<std::string>()));
      seen_variants[std::string(s.type)].insert(s.encoded.get<std::string>());
      continue;
    }
    ASSERT_TRUE(s.encoded.is_object());
    auto member = s.encoded.items().begin();
    for (const DeclaredField& f : d.fields) {
      if (member == s.encoded.items().end() || member.key() != f.key) {
        EXPECT_TRUE(f.may_be_missing) << f.key << " left out but not declared optional";
        continue;
      }
      EXPECT_TRUE(!member.value().is_null() || f.nullable) << f.key << " is null";
      ++member;
    }
    EXPECT_TRUE(member == s.encoded.items().end())
        << member.key() << " is written but not declared there";
  }

  for (const auto& [name, d] : declarations) {
    if (name == "JsonValue") continue;
    EXPECT_TRUE(is_payload_type(name)) << name;
    EXPECT_TRUE(seen_types.count(name)) << "no sample of " << name;
    if (d.is_union) {
      EXPECT_EQ(seen_variants[name], d.variants) << name;
    }
  }
  // Every named type a field refers to is declared.
  for (const auto& [name, d] : declarations) {
    for (const DeclaredField& f : d.fields) {
      std::string type = f.type;
      if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0)
        type.resize(type.size() - 2);
      if (type == "string" || type == "number" || type == "boolean" || type.front() == '{') {
        continue;
      }
      EXPECT_TRUE(declarations.count(type)) << name << "." << f.key << ": " << f.type;
    }
  }
}

TEST(PayloadTypescript, NullableAndMissingKeysAreDeclaredApart) {
  const std::string ts = typescript_payload_declarations();
  // url is left out when absent, never null; the MCP input's lists and maps
  // may be missing but not null; its other values may be null.
  EXPECT_NE(ts.find("export type ConnectionDescriptor = {\n"
                    "  id: string;\n"
                    "  name: string;\n"
                    "  kind: ConnectionKind;\n"
                    "  canEditHostConfig: boolean;\n"
                    "  supportsDelete: boolean;\n"),
            std::string::npos);
  EXPECT_NE(ts.find("  url?: string;\n};\n"), std::string::npos);
  EXPECT_NE(ts.find("export type McpServerInput = {\n"
                    "  command: string | null;\n"
                    "  args?: string[];\n"
                    "  env?: { [key in string]: string };\n"
                    "  url: string | null;\n"
                    "  headers?: { [key in string]: string };\n"
                    "  toolTimeoutSecs: number | null;\n"
                    "};\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type EffortLevel = \"default\" | \"low\" | \"medium\" | \"high\";\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type JsonValue = "), std::string::npos);
}

}  // namespace
}  // namespace quillmar::app::dto
