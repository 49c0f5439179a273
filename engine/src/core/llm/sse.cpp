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

std::optional<std::string> next_sse_data(SseBuffer& buffer) {
  std::string& data = buffer.data_;
  for (;;) {
    std::size_t from = buffer.start_ + buffer.scanned_;
    std::size_t nl = data.find('\n', from);
    if (nl == std::string::npos) {
      buffer.scanned_ = data.size() - buffer.start_;
      return std::nullopt;
    }
    std::string_view line(data.data() + buffer.start_, nl - buffer.start_);
    buffer.start_ = nl + 1;
    buffer.scanned_ = 0;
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
    // UTF-8 gives the same answer as testing the repaired line.
    if (qm::is_valid_utf8(payload)) return std::string(qm::trim_white_space(payload));
    std::string repaired = qm::repair_utf8(payload);
    return std::string(qm::trim_white_space(repaired));
  }
}

EngineResult<std::optional<std::string>> SseReader::next_data(std::stop_token stop) {
  for (;;) {
    if (auto payload = next_sse_data(buffer_)) return payload;
    if (buffer_.size() > kMaxSseLineBytes) {
      return qm::Unexpected{EngineError::parse("stream line longer than " +
                                               std::to_string(kMaxSseLineBytes) + " bytes")};
    }
    if (ended_) return std::optional<std::string>();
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
