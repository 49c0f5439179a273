/*
 * Carries out the write_file tool: JSON arguments are decoded into a path and content, the path is
 * resolved with the tool context, and the target's whole content is replaced. The write is offered
 * first to a file system object, and a local descriptor is used when that object reports anything
 * but Written. Each step returns its error at once, so bad arguments or an unresolved path end the
 * call before any write.
 */
#include "engine/tools/write_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/json_decode.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;

struct WriteFileArgs {
  std::string path;
  std::string content;
};

// Keep these names in step with the keys decoded below and the schema in definition().
constexpr std::string_view kWriteFileFields[] = {"path", "content"};
constexpr json::RecordSpec kWriteFileSpec{"struct WriteFileArgs", kWriteFileFields, 2};

json::Decoded<WriteFileArgs> decode_write_file_args(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kWriteFileSpec));
  WriteFileArgs args;
  // Path is decoded first, so when both fields are bad the error is about path.
  args.path = TRY(r.required("path", json::decode_string));
  args.content = TRY(r.required("content", json::decode_string));
  return args;
}

class WriteFileTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["path"] = schema_property("string", "The path to the file to write");
    properties["content"] = schema_property("string", "The content to write to the file");
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = nlohmann::ordered_json::array({"path", "content"});
    return new_tool_definition(
        "write_file",
        "Write content to a file at the specified path. Creates the file if it doesn't exist.",
        std::move(parameters));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    WriteFileArgs args = TRY(parse_tool_args(arguments, decode_write_file_args));
    ResolvedPath resolved = TRY(resolve_tool_target(ctx, args.path));
    TRY(write_whole_file(ctx, args.path, resolved, args.content));
    return "Successfully wrote to " + resolved.path.string();
  }

  ToolTraits traits() const override { return edit_tool_traits(); }
};

}  // namespace

std::shared_ptr<const Tool> make_write_file_tool() {
  return std::make_shared<const WriteFileTool>();
}

EngineResult<void> write_whole_file(const ToolContext& ctx, std::string_view requested,
                                    const ResolvedPath& resolved, std::string_view content) {
  auto fs = ctx.file_system ? ctx.file_system : local_only_file_system();
  auto written =
      fs->write_text_file(resolved.path.string(), std::string(content), ctx.cancel_token);
  if (!written) {
    // Cancellation is looked at only after a failure; a write that finished despite a stop request
    // still counts as done.
    if (ctx.cancel_token.stop_requested()) {
      return qm::Unexpected{EngineError::tool_execution("file write cancelled")};
    }
    return qm::Unexpected{std::move(written).error()};
  }
  if (*written == FileWrite::Written) return {};

  // Opened without following any link and truncated only once it is known
  // to be a regular file inside the work directory.
  qm::UniqueFd fd = TRY(open_resolved(ctx, requested, resolved, OpenIntent::Write));
  // Writing 3 bytes over a 10-byte file would otherwise leave 7 old bytes at the end. A signal can
  // interrupt the call, hence the retry on EINTR.
  int rc;
  do {
    rc = ::ftruncate(fd.get(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return qm::Unexpected{EngineError::io_errno(errno)};
  // The old content is already gone here, so a failure can leave the file empty or partly written.
  if (auto w = qm::write_all(fd.get(), content); !w) {
    return qm::Unexpected{EngineError::io(w.error())};
  }
  // Closing can report a delayed write error, so success waits for it.
  if (auto c = fd.close(); !c) return qm::Unexpected{EngineError::io(c.error())};
  return {};
}

}  // namespace quillmar
