#include "engine/core/llm/sse.hpp"

#include <condition_variable>
#include <cstring>
#include <thread>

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

void SseBuffer::take_piece(std::string& piece, std::size_t headroom) {
  const std::size_t rest = size();
  if (rest <= headroom) {
    // The unfinished line moves in front of the new bytes, which stay where
    // they are; `scanned_` still counts bytes of that line.
    std::memcpy(piece.data() + (headroom - rest), data_.data() + start_, rest);
    data_.swap(piece);
    start_ = headroom - rest;
  } else {
    append_target().append(piece, headroom);
  }
  piece.clear();
}

std::optional<std::string_view> SseBuffer::next_data_unchecked() {
  return next_line_data<false>(nullptr);
}

std::optional<std::string_view> SseBuffer::next_data_unchecked(bool& valid_utf8) {
  return next_line_data<true>(&valid_utf8);
}

template <bool kCheck>
std::optional<std::string_view> SseBuffer::next_line_data(bool* valid_utf8) {
  for (;;) {
    std::size_t from = start_ + scanned_;
    std::size_t nl = data_.find('\n', from);
    if (nl == std::string::npos) {
      scanned_ = data_.size() - start_;
      return std::nullopt;
    }
    const std::size_t taken = nl + 1 - start_;  // the line and its line feed
    if constexpr (kCheck) {
      if (taken > valid_ && taken > suspect_) {
        // Neither count reaches past a line feed it did not cover, so both
        // are zero here: check every complete line waiting, in one pass.
        const std::size_t last = data_.rfind('\n');
        const std::size_t lines = last + 1 - start_;
        if (qm::is_valid_utf8(std::string_view(data_.data() + start_, lines))) {
          valid_ = lines;
        } else {
          suspect_ = lines;
        }
      }
      *valid_utf8 = taken <= valid_;
    }
    valid_ = valid_ > taken ? valid_ - taken : 0;
    suspect_ = suspect_ > taken ? suspect_ - taken : 0;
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

// The reading thread of SseReader::read_ahead and what it hands over. A read
// goes into `work`, behind kHeadroom bytes left free, and is swapped into
// the empty `inbox`. The decoder swaps the inbox for its own buffer
// (SseBuffer::take_piece), so a burst of input is never copied whole; the
// storage of the three strings goes round and keeps its capacity. Memory
// stays bounded by one read (what curl delivers in one go) besides the
// decoder's buffer.
//
// Whichever thread finds the response idle reads it: the decoder too, when
// nothing was read ahead, rather than wait for this thread to be scheduled.
// On a busy machine a woken thread may wait milliseconds for a core, and a
// decoder that waited for it at every hand-over would lose far more than
// the overlap gains.
struct SseReader::ReadAhead {
  // Room for the unfinished line the decoder carries over into the inbox.
  static constexpr std::size_t kHeadroom = 16 * 1024;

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
    std::string work;
    for (;;) {
      {
        qm::MutexLock lk(mu);
        // One read ahead at most: while the decoder is busy the socket
        // fills, and the next read takes it in one gulp. Reading on as each
        // packet arrives would wake this thread far more often.
        auto turn = [&]() QM_REQUIRES(mu) {
          return (inbox.empty() && !reading) || ended || error.has_value();
        };
        cv.wait(lk, token, turn);
        if (token.stop_requested()) {
          if (!error) error = qm::HttpError(qm::HttpErrorKind::kCancelled, "");
          lk.unlock();
          cv.notify_all();
          return;
        }
        if (ended || error) return;
        reading = true;
      }
      work.resize(kHeadroom);
      auto more = response.read_into(work, token);
      bool last = false;
      {
        qm::MutexLock lk(mu);
        reading = false;
        if (!more) {
          error = std::move(more).error();
          last = true;
        } else if (!*more) {
          ended = true;
          last = true;
        } else {
          inbox.swap(work);  // empty, as the wait for its turn made sure
        }
      }
      work.clear();
      cv.notify_all();
      if (last) return;
    }
  }

  // Hands what was read ahead to `buffer`, or reads into it here when
  // nothing was and the response is idle: true, or false at the end of the
  // body; the read's error otherwise. `caller` stops the reading as the
  // stop token of a direct read would.
  qm::Result<bool, qm::HttpError> take(SseBuffer& buffer, std::stop_token caller) {
    // Registered before the lock is taken: a stop already requested runs the
    // callback right here.
    std::stop_callback forward(caller, [this] { stop.request_stop(); });
    {
      qm::MutexLock lk(mu);
      if (caller.stop_requested() && !(inbox.empty() && (ended || error))) {
        return qm::Unexpected{qm::HttpError(qm::HttpErrorKind::kCancelled, "")};
      }
      // A requested stop ends a read under way with an error, so this wait
      // always ends.
      auto ready = [&]() QM_REQUIRES(mu) {
        return !inbox.empty() || ended || error.has_value() || !reading;
      };
      cv.wait(lk, ready);
      if (!inbox.empty()) {
        buffer.take_piece(inbox, kHeadroom);
        lk.unlock();
        cv.notify_all();  // the reading thread's turn
        return true;
      }
      if (error) return qm::Unexpected{*error};
      if (ended) return false;
      reading = true;
    }
    auto more = response.read_into(buffer.append_target(), stop.get_token());
    {
      qm::MutexLock lk(mu);
      reading = false;
      if (!more) {
        error = more.error();
      } else if (!*more) {
        ended = true;
      }
    }
    cv.notify_all();
    return more;
  }

  qm::HttpResponse response;  // read by the thread that set `reading`
  std::stop_source stop;
  qm::Mutex mu;
  std::condition_variable_any cv;
  std::string inbox QM_GUARDED_BY(mu);     // kHeadroom free bytes, then what was read; or empty
  bool reading QM_GUARDED_BY(mu) = false;  // a thread is reading the response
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

EngineResult<bool> SseReader::read_more(const std::stop_token& stop) {
  // Straight into the buffer: no string of its own per network read.
  auto more = read_ahead_ ? read_ahead_->take(buffer_, stop)
                          : response_->read_into(buffer_.append_target(), stop);
  if (!more) return qm::Unexpected{request_error(more.error())};
  return *more;
}

template <class Take>
EngineResult<std::optional<std::string_view>> SseReader::next(const std::stop_token& stop,
                                                              Take take) {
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

EngineResult<std::optional<std::string_view>> SseReader::next_data(const std::stop_token& stop) {
  return next(stop, [this] { return buffer_.next_data(); });
}

EngineResult<std::optional<std::string_view>> SseReader::next_data_unchecked(
    const std::stop_token& stop) {
  return next(stop, [this] { return buffer_.next_data_unchecked(); });
}

EngineResult<std::optional<std::string_view>> SseReader::next_data_unchecked(
    const std::stop_token& stop, bool& valid_utf8) {
  return next(stop, [this, &valid_utf8] { return buffer_.next_data_unchecked(valid_utf8); });
}

}  // namespace quillmar
