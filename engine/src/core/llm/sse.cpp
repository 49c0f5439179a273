#include "engine/core/llm/sse.hpp"

#include "engine/core/llm/http.hpp"
#include "support/utf8.hpp"

namespace quillmar {

void SseBuffer::append(std::string_view bytes) {
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > data_.size() / 2) {
    // Compacting only once the consumed prefix outweighs the rest keeps the
    // total copying linear in the bytes received.
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(bytes);
}

std::optional<std::string_view> SseBuffer::next_data() {
  for (;;) {
    std::size_t from = start_ + scanned_;
    std::size_t nl = data_.find('\n', from);
    if (nl == std::string::npos) {
      scanned_ = data_.size() - start_;
      return std::nullopt;
    }
    std::string_view line(data_.data() + start_, nl - start_);
    start_ = nl + 1;
    scanned_ = 0;
    if (line.starts_with(':')) continue;
    std::string_view payload;
    if (line.starts_with("data: ")) {
      payload = line.substr(6);
    } else if (line.starts_with("data:")) {
      payload = line.substr(5);
    } else {
      continue;
    }
    // The field name is ASCII, so testing it before repairing the line's
    // UTF-8 gives the same answer as testing the repaired line. The line
    // stays where it is until the next append, so a valid payload is handed
    // out in place.
    if (qm::is_valid_utf8(payload)) return qm::trim_white_space(payload);
    repaired_ = qm::repair_utf8(payload);
    return qm::trim_white_space(repaired_);
  }
}

std::optional<std::string> next_sse_data(SseBuffer& buffer) {
  auto payload = buffer.next_data();
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

EngineResult<std::optional<std::string_view>> SseReader::next_data(std::stop_token stop) {
  for (;;) {
    if (auto payload = buffer_.next_data()) return payload;
    if (buffer_.size() > max_line_bytes_) {
      return qm::Unexpected{EngineError::parse("stream line longer than " +
                                               std::to_string(max_line_bytes_) + " bytes")};
    }
    if (ended_) return std::optional<std::string_view>();
    auto chunk = response_.read_chunk(stop);
    if (!chunk) return qm::Unexpected{request_error(chunk.error())};
    if (!chunk->has_value()) {
      // A last line without its line feed is still a line.
      buffer_.append("\n");
      ended_ = true;
    } else {
      buffer_.append(**chunk);
    }
  }
}

}  // namespace quillmar
