#include "engine/tools/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <vector>

#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;

constexpr std::size_t kLocalReadBuffer = 8192;

EngineError read_cancelled() {
  return EngineError::tool_execution("file read cancelled");
}

// Bytes read from the start of a client's text or of a local file, in the
// manner of a buffered reader: look at what is available, then consume part
// of it, so that a read can stop right after a newline.
class ByteSource {
 public:
  explicit ByteSource(std::string_view text) : text_(text) {}
  // Skipping to a far line reads everything before it, so a file read is
  // cancellable: once `stop` fires, the next block is not read and the
  // read fails with "file read cancelled".
  ByteSource(int fd, std::stop_token stop)
      : fd_(fd), stop_(std::move(stop)), buffer_(kLocalReadBuffer) {}

  // The bytes available now; empty only at the end of the source.
  EngineResult<std::string_view> fill() {
    if (fd_ < 0) return text_.substr(pos_);
    if (begin_ == end_) {
      if (stop_.stop_requested()) return qm::Unexpected{read_cancelled()};
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return qm::Unexpected{EngineError::io_errno(errno)};
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
  }

  void consume(std::size_t n) {
    if (fd_ < 0) {
      pos_ += n;
    } else {
      begin_ += n;
    }
  }

  EngineResult<bool> at_end() {
    auto available = TRY(fill());
    return available.empty();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int fd_ = -1;
  std::stop_token stop_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// How many bytes of `available` make up the rest of the current line, its
// newline included (all of them when no newline is there), and whether
// they end the line.
std::pair<std::size_t, bool> rest_of_line(std::string_view available) {
  std::size_t nl = available.find('\n');
  if (nl == std::string_view::npos) return {available.size(), false};
  return {nl + 1, true};
}

enum class Skip { Ended, Skipped, Exhausted };

// Consumes one line without keeping it. With a budget, consumes at most that
// many bytes (across calls sharing it) and reports Exhausted when none are
// left while bytes remain.
EngineResult<Skip> skip_line(ByteSource& source, std::uint64_t* budget) {
  bool consumed = false;
  for (;;) {
    std::string_view available = TRY(source.fill());
    if (available.empty()) return consumed ? Skip::Skipped : Skip::Ended;
    if (budget != nullptr && *budget == 0) return Skip::Exhausted;
    auto [n, ends_line] = rest_of_line(available);
    if (budget != nullptr && n > *budget) {
      n = static_cast<std::size_t>(*budget);
      ends_line = false;
    }
    source.consume(n);
    if (budget != nullptr) *budget -= n;
    consumed = true;
    if (ends_line) return Skip::Skipped;
  }
}

// Appends the source's bytes up to and including the next newline, at most
// `room` of them; returns how many were appended.
EngineResult<std::size_t> append_line(ByteSource& source, std::string& out, std::size_t room) {
  std::size_t appended = 0;
  while (appended < room) {
    std::string_view available = TRY(source.fill());
    if (available.empty()) break;
    auto [n, ends_line] = rest_of_line(available);
    if (n > room - appended) {
      n = room - appended;
      ends_line = false;
    }
    out.append(available.substr(0, n));
    source.consume(n);
    appended += n;
    if (ends_line) break;
  }
  return appended;
}

// Whether `tail` is the start of a UTF-8 sequence that was cut short.
bool is_cut_sequence(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= length) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
  }
  return true;
}

struct Window {
  std::string text;
  std::uint64_t lines = 0;
  bool long_line = false;
  bool more = false;
  std::optional<std::uint64_t> total;
};

EngineResult<Window> read_window(ByteSource& source, std::uint64_t start,
                                 std::optional<std::uint64_t> limit, std::size_t cap, bool count) {
  std::uint64_t seen = 0;
  while (seen + 1 < start) {
    if (TRY(skip_line(source, nullptr)) == Skip::Ended) break;
    ++seen;
  }

  Window w;
  bool cut = false;
  for (;;) {
    if (limit && w.lines >= *limit) break;
    const std::size_t room = cap - w.text.size();
    if (room == 0) break;
    const std::size_t mark = w.text.size();
    if (TRY(append_line(source, w.text, room)) == 0) break;
    ++seen;
    if (w.text.back() == '\n' || TRY(source.at_end())) {
      ++w.lines;
      continue;
    }
    // The line and its newline do not fit together in what is left.
    if (w.lines == 0) {
      w.long_line = true;
    } else {
      w.text.resize(mark);
    }
    cut = true;
    break;
  }

  if (!qm::is_valid_utf8(w.text)) {
    bool repaired = false;
    // Only the cap may split a character, and only at the window's end.
    for (std::size_t drop = 1; w.long_line && !repaired && drop <= 3 && drop <= w.text.size();
         ++drop) {
      std::string_view text = w.text;
      if (is_cut_sequence(text.substr(text.size() - drop)) &&
          qm::is_valid_utf8(text.substr(0, text.size() - drop))) {
        w.text.resize(w.text.size() - drop);
        repaired = true;
      }
    }
    if (!repaired) {
      return qm::Unexpected{EngineError::tool_execution("the file is not valid UTF-8 text")};
    }
  }

  w.more = cut || !TRY(source.at_end());

  if (count) {
    std::uint64_t budget = kLineCountBudget;
    bool known = true;
    if (cut && TRY(skip_line(source, &budget)) == Skip::Exhausted) known = false;
    std::uint64_t counted = 0;
    while (known) {
      Skip s = TRY(skip_line(source, &budget));
      if (s == Skip::Ended) {
        w.total = seen + counted;
        break;
      }
      if (s == Skip::Exhausted) known = false;
      if (s == Skip::Skipped) ++counted;
    }
  }
  return w;
}

std::string format_read_result(const Window& w, std::uint64_t start) {
  const std::string of_total = w.total ? " of " + std::to_string(*w.total) : std::string();
  if (w.text.empty() && !w.more) {
    if (start == 1) return {};
    if (w.total) {
      return "[offset " + std::to_string(start) + " is past the end of the file, which has " +
             std::to_string(*w.total) + " lines]";
    }
    return "[nothing at offset " + std::to_string(start) + ": the file ends before it]";
  }
  std::string note;
  if (w.long_line) {
    std::string suffix;
    if (!(w.total && *w.total <= start)) {
      suffix = "; call again with offset=" + std::to_string(start + 1) + " for the lines after it";
    }
    note = "[line " + std::to_string(start) + of_total + " is longer than " +
           std::to_string(kReadWindowCap) + " bytes; only its start is shown" + suffix + "]";
  } else if (w.more) {
    note = "[lines " + std::to_string(start) + "\u2013" + std::to_string(start + w.lines - 1) +
           of_total + " shown; call again with offset=" + std::to_string(start + w.lines) +
           " to read on]";
  } else {
    return w.text;
  }
  std::string out = w.text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += note;
  return out;
}

// The client's answer, or the caller's cancellation when the request ended
// because the turn was cancelled.
EngineResult<std::optional<std::string>> ask_client_to_read(const ToolContext& ctx,
                                                            const std::string& path,
                                                            std::optional<std::uint32_t> line,
                                                            std::optional<std::uint32_t> limit) {
  auto fs = ctx.file_system ? ctx.file_system : local_only_file_system();
  auto answer = fs->read_text_file(path, line, limit, ctx.cancel_token);
  if (!answer && ctx.cancel_token.stop_requested()) return qm::Unexpected{read_cancelled()};
  return answer;
}

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
};

constexpr std::string_view kReadFileFields[] = {"path", "offset", "limit"};
constexpr json::RecordSpec kReadFileSpec{"struct ReadFileArgs", kReadFileFields, 3};

json::Decoded<ReadFileArgs> decode_read_file_args(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kReadFileSpec));
  ReadFileArgs args;
  args.path = TRY(r.required("path", json::decode_string));
  args.offset = TRY(r.optional("offset", json::decode_u32));
  args.limit = TRY(r.optional("limit", json::decode_u32));
  return args;
}

nlohmann::ordered_json counted_property(std::string_view description) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "integer";
  p["minimum"] = 1;
  p["description"] = description;
  return p;
}

class ReadFileTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["path"] = schema_property("string", "The path to the file to read");
    properties["offset"] =
        counted_property("Line number to start reading from (1-based). Defaults to 1.");
    properties["limit"] =
        counted_property("Maximum number of lines to read. Defaults to as many as fit in 100 KB.");
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = nlohmann::ordered_json::array({"path"});
    return new_tool_definition(
        "read_file",
        "Read a text file. Returns up to 100 KB; a longer file ends with a note giving the offset "
        "to call again with. Use offset and limit to read a specific range of lines.",
        std::move(parameters));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    ReadFileArgs args = TRY(parse_tool_args(arguments, decode_read_file_args));
    if ((args.offset && *args.offset == 0) || (args.limit && *args.limit == 0)) {
      return qm::Unexpected{EngineError::invalid_argument("offset and limit must be at least 1")};
    }
    ResolvedPath resolved = TRY(resolve_tool_target(ctx, args.path));
    const std::uint64_t start = args.offset.value_or(1);

    auto client_text =
        TRY(ask_client_to_read(ctx, resolved.path.string(), args.offset, args.limit));
    Window window;
    if (client_text) {
      // The client has started at the requested line already.
      ByteSource source(*client_text);
      window = TRY(read_window(source, 1, std::nullopt, kReadWindowCap, false));
      if (args.limit && window.lines == *args.limit) window.more = true;
    } else {
      qm::UniqueFd fd = TRY(open_resolved(ctx, args.path, resolved, OpenIntent::Read));
      ByteSource source(fd.get(), ctx.cancel_token);
      std::optional<std::uint64_t> limit;
      if (args.limit) limit = *args.limit;
      window = TRY(read_window(source, start, limit, kReadWindowCap, true));
    }
    return format_read_result(window, start);
  }

  ToolTraits traits() const override { return {true, false, ToolKind::Read}; }
};

EngineError too_large(std::uint64_t size, std::size_t cap) {
  return EngineError::tool_execution("the file is " + std::to_string(size) +
                                     " bytes; only files up to " + std::to_string(cap) +
                                     " bytes can be read whole");
}

}  // namespace

std::shared_ptr<const Tool> make_read_file_tool() {
  return std::make_shared<const ReadFileTool>();
}

EngineResult<std::string> read_whole_file(const ToolContext& ctx, std::string_view requested,
                                          const ResolvedPath& resolved, std::size_t cap) {
  auto client_text =
      TRY(ask_client_to_read(ctx, resolved.path.string(), std::nullopt, std::nullopt));
  if (client_text) {
    if (client_text->size() > cap) return qm::Unexpected{too_large(client_text->size(), cap)};
    return std::move(*client_text);
  }

  qm::UniqueFd fd = TRY(open_resolved(ctx, requested, resolved, OpenIntent::Read));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return qm::Unexpected{EngineError::io_errno(errno)};
  // An oversized file is refused without reading it.
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    return qm::Unexpected{too_large(static_cast<std::uint64_t>(st.st_size), cap)};
  }
  std::string bytes;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
  std::size_t got = 0;
  // One byte past the cap tells a file that grew since its size was read.
  while (got <= cap) {
    if (got == bytes.size()) bytes.resize(std::min(cap + 1, bytes.size() * 2));
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::Unexpected{EngineError::io_errno(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return qm::Unexpected{too_large(got, cap)};
  bytes.resize(got);
  if (!qm::is_valid_utf8(bytes)) {
    return qm::Unexpected{EngineError::tool_execution("the file is not valid UTF-8 text")};
  }
  return bytes;
}

}  // namespace quillmar
