#include "engine/core/llm/sse.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "engine/core/llm/http.hpp"
#include "support/concurrency.hpp"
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

std::optional<std::string_view> SseBuffer::next_data_unchecked() {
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
    // The field name is ASCII, so testing it before repairing the line's
    // UTF-8 gives the same answer as testing the repaired line.
    if (line.starts_with("data: ")) return line.substr(6);
    if (line.starts_with("data:")) return line.substr(5);
    // Comments (":"), other fields and blank lines are skipped.
  }
}

std::optional<std::string_view> SseBuffer::next_data() {
  auto payload = next_data_unchecked();
  if (!payload) return std::nullopt;
  // The line stays where it is until the next append, so a valid payload is
  // handed out in place.
  return sse_clean_payload(*payload, repaired_);
}

std::string_view sse_clean_payload(std::string_view payload, std::string& storage) {
  if (qm::is_valid_utf8(payload)) return qm::trim_white_space(payload);
  storage = qm::repair_utf8(payload);
  return qm::trim_white_space(storage);
}

std::optional<std::string> next_sse_data(SseBuffer& buffer) {
  auto payload = buffer.next_data();
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

// The reading thread of SseReader::read_ahead and the queue of pieces it
// fills. The thread alone touches `response`; the queue is shared.
struct SseReader::ReadAhead {
  explicit ReadAhead(qm::HttpResponse r) : response(std::move(r)) {
    thread = std::thread([this] { run(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    stop.request_stop();  // ends a wait for room and cancels a read in progress
    thread.join();
  }

  void run() {
    const std::stop_token token = stop.get_token();
    std::string piece;
    for (;;) {
      {
        qm::MutexLock lk(mu);
        auto room = [&]() QM_REQUIRES(mu) { return pieces.size() < kReadAheadPieces; };
        cv.wait(lk, token, room);
        if (token.stop_requested()) {
          if (!error) error = qm::HttpError(qm::HttpErrorKind::kCancelled, "");
          lk.unlock();
          cv.notify_all();
          return;
        }
        if (!spare.empty()) {
          piece = std::move(spare.back());
          spare.pop_back();
        }
      }
      piece.clear();
      auto more = response.read_into(piece, token);
      bool last = false;
      {
        qm::MutexLock lk(mu);
        if (!more) {
          error = std::move(more).error();
          last = true;
        } else if (!*more) {
          ended = true;
          last = true;
        } else {
          pieces.push_back(std::move(piece));
          piece = std::string();
        }
      }
      cv.notify_all();
      if (last) return;
    }
  }

  // Appends the next piece to `out` (true), or false at the end of the
  // body; the reading thread's error otherwise. `caller` stops the reading
  // as the stop token of a direct read would.
  qm::Result<bool, qm::HttpError> take(std::string& out, std::stop_token caller) {
    // Registered before the lock is taken: a stop already requested runs the
    // callback right here.
    std::stop_callback forward(caller, [this] { stop.request_stop(); });
    std::string piece;
    {
      qm::MutexLock lk(mu);
      if (caller.stop_requested() && !(pieces.empty() && (ended || error))) {
        return qm::Unexpected{qm::HttpError(qm::HttpErrorKind::kCancelled, "")};
      }
      // A requested stop makes the reading thread end with an error, so
      // this wait always ends.
      auto ready = [&]() QM_REQUIRES(mu) { return !pieces.empty() || ended || error; };
      cv.wait(lk, ready);
      if (pieces.empty()) {
        if (error) return qm::Unexpected{*error};
        return false;
      }
      piece = std::move(pieces.front());
      pieces.pop_front();
    }
    out.append(piece);
    {
      qm::MutexLock lk(mu);
      spare.push_back(std::move(piece));
    }
    cv.notify_all();  // room for one more piece
    return true;
  }

  qm::HttpResponse response;
  std::stop_source stop;
  qm::Mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> pieces QM_GUARDED_BY(mu);  // read, in order
  std::vector<std::string> spare QM_GUARDED_BY(mu);  // emptied, for reuse
  std::optional<qm::HttpError> error QM_GUARDED_BY(mu);
  bool ended QM_GUARDED_BY(mu) = false;
  std::thread thread;  // last: starts once everything above exists
};

SseReader::SseReader(qm::HttpResponse response, std::size_t max_line_bytes)
    : response_(std::move(response)), max_line_bytes_(max_line_bytes) {}
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader& SseReader::operator=(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;

void SseReader::read_ahead() {
  if (read_ahead_ || !response_) return;
  read_ahead_ = std::make_unique<ReadAhead>(std::move(*response_));
  response_.reset();
}

EngineResult<bool> SseReader::read_more(std::stop_token stop) {
  // Straight into the buffer: no string of its own per network read.
  auto more = read_ahead_ ? read_ahead_->take(buffer_.append_target(), stop)
                          : response_->read_into(buffer_.append_target(), stop);
  if (!more) return qm::Unexpected{request_error(more.error())};
  return *more;
}

template <class Take>
EngineResult<std::optional<std::string_view>> SseReader::next(std::stop_token stop, Take take) {
  for (;;) {
    if (auto payload = take()) return payload;
    if (buffer_.size() > max_line_bytes_) {
      return qm::Unexpected{EngineError::parse("stream line longer than " +
                                               std::to_string(max_line_bytes_) + " bytes")};
    }
    if (ended_) return std::optional<std::string_view>();
    if (before_read_) before_read_();
    auto more = read_more(stop);
    if (!more) return qm::Unexpected{std::move(more).error()};
    if (!*more) {
      // A last line without its line feed is still a line.
      buffer_.append("\n");
      ended_ = true;
    }
  }
}

EngineResult<std::optional<std::string_view>> SseReader::next_data(std::stop_token stop) {
  return next(stop, [this] { return buffer_.next_data(); });
}

EngineResult<std::optional<std::string_view>> SseReader::next_data_unchecked(std::stop_token stop) {
  return next(stop, [this] { return buffer_.next_data_unchecked(); });
}

}  // namespace quillmar
