#include "engine/tools/tool.hpp"

namespace quillmar {

std::string_view to_string(ToolKind kind) noexcept {
  switch (kind) {
    case ToolKind::Read:
      return "read";
    case ToolKind::Edit:
      return "edit";
    case ToolKind::Delete:
      return "delete";
    case ToolKind::Move:
      return "move";
    case ToolKind::Search:
      return "search";
    case ToolKind::Execute:
      return "execute";
    case ToolKind::Think:
      return "think";
    case ToolKind::Fetch:
      return "fetch";
    case ToolKind::SwitchMode:
      return "switch_mode";
    case ToolKind::Other:
      return "other";
  }
  return "other";
}

namespace {

class LocalOnlyFileSystem final : public FileSystem {
 public:
  EngineResult<std::optional<std::string>> read_text_file(const std::string&,
                                                          std::optional<std::uint32_t>,
                                                          std::optional<std::uint32_t>,
                                                          std::stop_token) const override {
    return std::optional<std::string>{};
  }
  EngineResult<FileWrite> write_text_file(const std::string&, const std::string&,
                                          std::stop_token) const override {
    return FileWrite::NotSupported;
  }
};

}  // namespace

std::shared_ptr<const FileSystem> local_only_file_system() {
  static const auto instance = std::make_shared<const LocalOnlyFileSystem>();
  return instance;
}

EngineResult<std::string> ToolExecutor::refuse_unoffered(std::string_view name) const {
  return qm::Unexpected{EngineError::tool_execution("Unknown tool: " + std::string(name))};
}

EngineError argument_error(const qm::json::Error& error) {
  return EngineError::parse("failed to parse arguments: " + error.to_string());
}

qm::json::Decoded<std::uint64_t> decode_usize(qm::json::Value v) {
  switch (v.type()) {
    case qm::json::Type::Unsigned:
      return v.as_unsigned();
    case qm::json::Type::Signed:
      return qm::Unexpected{v.invalid_value("usize")};
    default:
      return qm::Unexpected{v.invalid_type("usize")};
  }
}

qm::json::Decoded<std::optional<std::uint64_t>> json_read_optional_usize(qm::json::Value v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{TRY(decode_usize(v))};
}

}  // namespace quillmar
