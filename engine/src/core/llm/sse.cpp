#include "engine/core/llm/sse.hpp"

#include "engine/core/llm/http.hpp"
#include "support/utf8.hpp"

namespace quillmar {

std::string& SseBuffer::append_target() {
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > data_.size() / 2) {
    // Compacting only once the consumed prefix outweighs the rest keeps the
    // total copying linear in the bytes received.
    data_.erase(0, start_);
    start_ = 0;
  }
  return data_;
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
    if (before_read_) before_read_();
    // Straight into the buffer: no string of its own per network read.
    auto more = response_.read_into(buffer_.append_target(), stop);
    if (!more) return qm::Unexpected{request_error(more.error())};
    if (!*more) {
      // A last line without its line feed is still a line.
      buffer_.append("\n");
      ended_ = true;
    }
  }
}

}  // namespace quillmar
