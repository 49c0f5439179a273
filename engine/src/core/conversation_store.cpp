#include "engine/core/conversation_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/file_read.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::size_t kTitleChars = 80;
constexpr std::chrono::seconds kAppendLockWait{10};

std::filesystem::path file_for(const std::filesystem::path& dir, const qm::Uuid& id,
                               std::string_view extension) {
  return dir / (id.to_string() + std::string(extension));
}

// True when the platform can report the file's attributes (it exists and is
// reachable); links are followed, as for any other access of the file.
bool has_attributes(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An advisory lock on the message file for the time of one append. Appenders
// in every process take it, so the repair of an unfinished last line can
// never cut into another appender's line that is still being written. A file
// system without lock support only loses that protection. Holders keep it for
// one write, so the wait is short; it is bounded all the same, and a holder
// that seems stuck makes the append fail rather than wait forever. Must end
// before the descriptor is closed.
class AppendLock {
 public:
  static qm::FsResult<AppendLock> acquire(int fd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kAppendLockWait;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return AppendLock(fd, true);
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return AppendLock(fd, false);  // no lock support
      if (Clock::now() >= deadline) {
        return qm::Unexpected{std::make_error_code(std::errc::resource_unavailable_try_again)};
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20'000));
    }
  }
  AppendLock(AppendLock&& o) noexcept : fd_(o.fd_), held_(std::exchange(o.held_, false)) {}
  AppendLock& operator=(AppendLock&&) = delete;
  ~AppendLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  bool held() const noexcept { return held_; }

 private:
  AppendLock(int fd, bool held) : fd_(fd), held_(held) {}
  int fd_;
  bool held_;
};

qm::FsResult<std::string> pread_all(int fd, off_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t used = 0;
  while (used < length) {
    ssize_t n = ::pread(fd, out.data() + used, length - used, offset + static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::Unexpected{std::error_code(errno, std::system_category())};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// Offset just past the last line feed before `end` (0 when there is none).
qm::FsResult<off_t> after_last_line_feed(int fd, off_t end) {
  constexpr off_t kChunk = 64 * 1024;
  off_t pos = end;
  while (pos > 0) {
    off_t start = pos > kChunk ? pos - kChunk : 0;
    std::string chunk = TRY(pread_all(fd, start, static_cast<std::size_t>(pos - start)));
    if (auto lf = chunk.rfind('\n'); lf != std::string::npos) {
      return start + static_cast<off_t>(lf) + 1;
    }
    pos = start;
  }
  return off_t{0};
}

// True when an unterminated last line would survive a load as it stands: a
// whole message, or white space that loading skips anyway.
bool tail_is_complete(std::string_view tail) {
  if (!qm::is_valid_utf8(tail)) return false;
  return qm::is_blank(tail) || parse_message_line(tail).has_value();
}

// Makes the message file end in a line feed before a new line goes after it.
// An earlier write that was cut off (crash, full disk) leaves part of a line
// at the end; gluing the next line onto it would make a bad line in the
// middle of the file, and every later load would fail. So the fragment is cut
// away. A complete message that only lacks its line feed is kept instead, and
// `prefix` receives the line feed to write before the new line.
qm::FsResult<void> repair_unterminated_tail(int fd, off_t size, std::string& prefix) {
  if (size == 0) return {};
  std::string last = TRY(pread_all(fd, size - 1, 1));
  if (last == "\n") return {};
  off_t line_start = TRY(after_last_line_feed(fd, size));
  std::string tail = TRY(pread_all(fd, line_start, static_cast<std::size_t>(size - line_start)));
  if (tail_is_complete(tail)) {
    prefix = "\n";
    return {};
  }
  if (::ftruncate(fd, line_start) != 0) {
    return qm::Unexpected{std::error_code(errno, std::system_category())};
  }
  return {};
}

// Whether a message file of `bytes` could no longer be read back whole.
bool past_read_limit(std::uintmax_t bytes) {
  return bytes > kMaxMessagesFileBytes;
}

// The refusal of a write that would make the message file unreadable: the
// conversation so far stays as it is, and only a new session goes on.
EngineError messages_file_full(const qm::Uuid& id) {
  static_assert(kMaxMessagesFileBytes % (std::size_t{1} << 30) == 0);
  return EngineError::io(qm::make_error_code(qm::FsErrc::too_large),
                         "conversation " + id.to_string() + " would grow past the " +
                             std::to_string(kMaxMessagesFileBytes >> 30) +
                             " GiB its message file may hold; start a new session");
}

// Repairs the end of the file if needed and appends `line`, all under the
// append lock. FsErrc::too_large, writing nothing, when the file would grow
// past what a read takes in.
qm::FsResult<void> locked_append(qm::FileOps& ops, int fd, std::string line) {
  AppendLock lock = TRY(AppendLock::acquire(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qm::Unexpected{std::error_code(errno, std::system_category())};
  std::string prefix;
  TRY(repair_unterminated_tail(fd, st.st_size, prefix));
  off_t size_before = ::lseek(fd, 0, SEEK_END);
  if (size_before < 0) return qm::Unexpected{std::error_code(errno, std::system_category())};
  if (past_read_limit(static_cast<std::uintmax_t>(size_before) + prefix.size() + line.size())) {
    return qm::Unexpected{qm::make_error_code(qm::FsErrc::too_large)};
  }
  if (!prefix.empty()) line.insert(0, prefix);
  if (auto written = ops.write(fd, line); !written) {
    // Take back what did get written of the line, so that the file does not
    // end in a fragment. Only under the lock: without it another appender's
    // line may already follow ours.
    if (lock.held()) (void)::ftruncate(fd, size_before);
    return written;
  }
  return {};
}

// Reads from `offset` to the end of the file (which may have grown since its
// size `hint` was taken).
// At most `limit` bytes: a file that keeps growing past it is too large.
qm::FsResult<std::string> read_to_eof(int fd, off_t offset, std::size_t hint, std::size_t limit) {
  std::string out;
  out.resize(std::min(hint, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used > limit) return qm::Unexpected{std::make_error_code(std::errc::file_too_large)};
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
    ssize_t n =
        ::pread(fd, out.data() + used, out.size() - used, offset + static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::Unexpected{std::error_code(errno, std::system_category())};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// A turn reads its whole conversation from the message file, and the file
// only grows between turns (lines are appended). Reading and decoding it in
// full every time would make each turn of a long session, or of one holding
// a large image, cost as much as the whole history. So the decoded messages
// of the lines a read found complete are kept, and the next read of the
// same file decodes only what follows them, after checking that the file is
// still the same one (device and inode: a rewrite renames a new file into
// place) and still holds the same bytes just before their end.
struct ParsedPrefix {
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t end = 0;     // bytes [0, end) are whole lines, all decoded
  std::string last_bytes;  // the kPrefixCheckBytes bytes before `end` (fewer when end is less)
  std::vector<std::shared_ptr<const Message>> messages;  // decoded from [0, end)
};

constexpr std::size_t kPrefixCheckBytes = 4096;
// Bounds on what is kept: this many files, this many file bytes in all
// (decoded messages take about as much); the least recently used go first.
constexpr std::size_t kMaxParsedFiles = 16;
constexpr std::size_t kMaxParsedBytes = 128u * 1024 * 1024;

// Thread-safe; entries are copied out and in whole (the messages are shared,
// never changed), so no lock is held while a file is read or decoded.
class ParsedPrefixes {
 public:
  std::optional<ParsedPrefix> find(const std::string& path) {
    qm::MutexLock lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    it->second.used = ++clock_;
    return it->second.prefix;
  }

  void store(const std::string& path, ParsedPrefix prefix) {
    qm::MutexLock lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      bytes_ -= it->second.prefix.end;
      entries_.erase(it);
    }
    if (prefix.end > kMaxParsedBytes) return;
    bytes_ += prefix.end;
    entries_.emplace(path, Entry{std::move(prefix), ++clock_});
    while (entries_.size() > kMaxParsedFiles || bytes_ > kMaxParsedBytes) {
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      bytes_ -= oldest->second.prefix.end;
      entries_.erase(oldest);
    }
  }

 private:
  struct Entry {
    ParsedPrefix prefix;
    std::uint64_t used = 0;
  };
  qm::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ QM_GUARDED_BY(mu_);
  std::size_t bytes_ QM_GUARDED_BY(mu_) = 0;
  std::uint64_t clock_ QM_GUARDED_BY(mu_) = 0;
};

ParsedPrefixes& parsed_prefixes() {
  static ParsedPrefixes* cache = new ParsedPrefixes();  // never destroyed: used until exit
  return *cache;
}

// The calls of one write, noting each regular file that an open with O_CREAT
// made (or truncated to reuse), so that a write that fails part-way, on a
// full disk say, can take away what it left: a temporary file beside the
// target, or a lease file that would lock the session for a while. One
// instance per write, used by one thread.
class CreatedFiles final : public qm::FileOpsWrapper {
 public:
  using qm::FileOpsWrapper::FileOpsWrapper;

  qm::FsResult<qm::UniqueFd> open(const std::filesystem::path& path, int flags,
                                  unsigned mode) override {
    auto fd = qm::FileOpsWrapper::open(path, flags, mode);
    struct stat st {};
    if (fd && (flags & O_CREAT) != 0 && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      made_.push_back({path, st.st_dev, st.st_ino});
    }
    return fd;
  }

  // Unlinks each noted file that its name still names. A file that was
  // renamed into place, or a name that someone else has taken since, is
  // left alone.
  void remove() noexcept {
    for (const Made& m : made_) {
      struct stat st {};
      if (::lstat(m.path.c_str(), &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) {
        ::unlink(m.path.c_str());
      }
    }
  }

 private:
  struct Made {
    std::filesystem::path path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Made> made_;
};

}  // namespace

std::filesystem::path meta_path(const std::filesystem::path& history_dir, const qm::Uuid& id) {
  return file_for(history_dir, id, ".json");
}

std::filesystem::path messages_path(const std::filesystem::path& history_dir, const qm::Uuid& id) {
  return file_for(history_dir, id, ".jsonl");
}

EngineResult<void> write_then_rename(const std::filesystem::path& path, std::string_view bytes,
                                     qm::FileOps& ops) {
  CreatedFiles calls(ops);
  auto r = qm::write_then_rename(path, bytes, 0666, calls);
  if (!r) {
    calls.remove();
    return qm::Unexpected{EngineError::io(r.error())};
  }
  return {};
}

EngineResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                     qm::FileOps& ops) {
  CreatedFiles calls(ops);
  auto r = qm::write_file_atomic(path, bytes, 0666, calls);
  if (!r) {
    calls.remove();
    return qm::Unexpected{EngineError::io(r.error())};
  }
  return {};
}

qm::FsResult<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                         unsigned mode, qm::FileOps& ops) {
  CreatedFiles calls(ops);
  auto r = qm::create_exclusive(path, bytes, mode, calls);
  if (!r) calls.remove();
  return r;
}

EngineResult<std::vector<ConversationMeta>> list_conversation_metas(
    const std::filesystem::path& history_dir,
    const std::function<void(const std::filesystem::path&)>& before_read) {
  std::error_code ec;
  std::filesystem::directory_iterator it(history_dir, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  std::vector<ConversationMeta> metas;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return qm::Unexpected{EngineError::io(ec)};
    const std::filesystem::path& path = it->path();
    // Only <name>.json counts: a file called just ".json" has no extension,
    // and the message and lock files have other ones.
    if (path.filename().extension() != ".json") continue;
    if (before_read) before_read(path);
    auto text = read_bounded_text_file(path, kMaxSettingsFileBytes);
    if (!text) {
      // Deleted since the folder was read: a conversation that no longer
      // exists, not a failure of the listing (other callers delete theirs
      // meanwhile).
      if (read_found_nothing(text.error(), path)) continue;
      return qm::Unexpected{std::move(text).error()};
    }
    // Stray JSON files (editor backups, other tools' files) are not ours to
    // report; they are simply not conversations.
    auto meta = parse_meta_line(*text);
    if (meta) metas.push_back(std::move(meta).value());
  }
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  return metas;
}

EngineResult<Conversation> load_conversation(const std::filesystem::path& history_dir,
                                             const qm::Uuid& id) {
  std::filesystem::path path = meta_path(history_dir, id);
  if (!has_attributes(path)) {
    return qm::Unexpected{EngineError::not_found("Conversation " + id.to_string() +
                                                 " not found at " + path.string())};
  }
  const std::string text = TRY(read_bounded_text_file(path, kMaxSettingsFileBytes));
  Conversation conversation;
  conversation.meta = TRY(parse_meta_line(text));
  conversation.messages = TRY(read_messages(history_dir, id));
  return conversation;
}

EngineResult<std::vector<Message>> read_messages(const std::filesystem::path& history_dir,
                                                 const qm::Uuid& id) {
  std::filesystem::path path = messages_path(history_dir, id);
  if (!has_attributes(path)) return std::vector<Message>{};
  // Non-blocking, so that a FIFO planted under the name cannot hold the
  // open; the whole read below then refuses anything but a regular file.
  auto fd = qm::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return qm::Unexpected{EngineError::io(fd.error())};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return qm::Unexpected{EngineError::io(std::error_code(errno, std::system_category()))};
  }
  const std::string key = path.string();

  // Start after the lines an earlier read of this very file parsed, when
  // the file still holds them: same file, not shorter, and the same bytes
  // just before their end.
  std::optional<ParsedPrefix> known = parsed_prefixes().find(key);
  std::size_t from = 0;
  if (known && S_ISREG(st.st_mode) && known->dev == st.st_dev && known->ino == st.st_ino &&
      static_cast<std::uintmax_t>(st.st_size) >= known->end) {
    const std::size_t check = known->last_bytes.size();
    auto bytes = pread_all(fd->get(), static_cast<off_t>(known->end - check), check);
    if (bytes && *bytes == known->last_bytes) from = known->end;
  }
  if (from == 0) known.reset();

  // A rename between the fstat above and a whole read below would pair the
  // old file's identity with the new file's lines; the next read then finds
  // another identity and starts over, so that is harmless.
  std::string rest;
  if (from > 0) {
    auto tail = read_to_eof(fd->get(), static_cast<off_t>(from),
                            static_cast<std::size_t>(st.st_size) - from,
                            kMaxMessagesFileBytes - std::min(from, kMaxMessagesFileBytes));
    if (!tail) return qm::Unexpected{EngineError::io(tail.error())};
    rest = std::move(*tail);
  } else {
    rest = TRY(read_bounded_file(path, kMaxMessagesFileBytes));
  }
  std::string_view text = rest;

  // Everything up to the last line feed must be UTF-8. The text after it is
  // a line whose write may have been cut off, possibly inside a multi-byte
  // character; when it is not UTF-8 it is such a cut-off last line, which is
  // dropped like any undecodable last line instead of making the whole
  // history unreadable. (The bytes before `from` were all whole lines that
  // decoded, so the rules give the same answer for the rest alone.)
  std::size_t last_lf = text.rfind('\n');
  std::size_t terminated = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  if (!qm::is_valid_utf8(text.substr(0, terminated))) {
    return qm::Unexpected{EngineError::io(make_error_code(qm::FsErrc::invalid_utf8))};
  }
  std::string_view tail = text.substr(terminated);

  struct Line {
    std::string_view text;
    std::size_t start;  // offset in `text`
  };
  std::vector<Line> kept;
  for (std::size_t pos = 0; pos < terminated;) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!qm::is_blank(line)) kept.push_back({line, pos});
    pos = lf + 1;
  }
  if (qm::is_valid_utf8(tail) && !qm::is_blank(tail)) kept.push_back({tail, terminated});

  // The lines parsed now that end in a line feed extend the known prefix;
  // an unterminated last line may still change, so it never does.
  ParsedPrefix next;
  next.dev = st.st_dev;
  next.ino = st.st_ino;
  if (known) next.messages = std::move(known->messages);
  std::size_t parsed_end = terminated;
  std::optional<Message> unterminated;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto message = parse_message_line(kept[i].text);
    if (!message) {
      if (i + 1 == kept.size()) {  // a cut-off last line
        parsed_end = std::min(parsed_end, kept[i].start);
        break;
      }
      return qm::Unexpected{std::move(message).error()};
    }
    if (kept[i].start >= terminated) {
      unterminated = std::move(*message);
    } else {
      next.messages.push_back(std::make_shared<const Message>(std::move(*message)));
    }
  }

  std::vector<Message> messages;
  messages.reserve(next.messages.size() + (unterminated ? 1 : 0));
  for (const auto& m : next.messages) messages.push_back(*m);
  if (unterminated) messages.push_back(std::move(*unterminated));

  next.end = from + parsed_end;
  if (next.end > 0) {
    const std::size_t check = std::min(next.end, kPrefixCheckBytes);
    if (parsed_end >= check) {
      next.last_bytes = std::string(text.substr(parsed_end - check, check));
    } else {
      auto bytes = pread_all(fd->get(), static_cast<off_t>(next.end - check), check);
      if (bytes) next.last_bytes = std::move(*bytes);
    }
    if (next.last_bytes.size() == check) parsed_prefixes().store(key, std::move(next));
  }
  return messages;
}

void title_from_first_message(ConversationMeta& meta, const Message& message) {
  if (meta.title || message.role != Role::User) return;
  std::string joined;
  for (const auto& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) joined += text->text;
  }
  if (joined.empty()) return;
  // Characters are counted on valid text: ill-formed bytes count as the
  // U+FFFD that the encoder writes for them anyway.
  qm::repair_utf8_in_place(joined);
  joined.resize(qm::utf8_prefix_bytes(joined, kTitleChars));
  meta.title = std::move(joined);
}

EngineResult<void> write_meta_file(const std::filesystem::path& history_dir,
                                   const ConversationMeta& meta, qm::FileOps& ops) {
  ConversationMeta copy = meta;
  copy.updated_at = qm::Timestamp::now();
  std::string text = TRY(encode_meta_envelope(copy));
  return write_then_rename(meta_path(history_dir, copy.id), text, ops);
}

EngineResult<void> save_conversation(const std::filesystem::path& history_dir,
                                     const Conversation& conversation, qm::FileOps& ops) {
  const qm::Uuid& id = conversation.meta.id;
  std::vector<Message> stored = TRY(read_messages(history_dir, id));
  // Another process may have appended since this conversation was loaded;
  // replacing the file would silently drop its messages.
  if (stored.size() > conversation.messages.size()) {
    return qm::Unexpected{EngineError::conversation_modified(id.to_string())};
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!(stored[i] == conversation.messages[i])) {
      return qm::Unexpected{EngineError::conversation_modified(id.to_string())};
    }
  }

  ConversationMeta meta = conversation.meta;
  for (const auto& message : conversation.messages) {
    if (message.role == Role::User) {
      title_from_first_message(meta, message);
      break;  // later user messages are not consulted, even without a title
    }
  }

  std::string bytes;
  for (const auto& message : conversation.messages) {
    bytes += write_message(message);
    bytes += '\n';
  }
  if (past_read_limit(bytes.size())) return qm::Unexpected{messages_file_full(id)};
  TRY(write_then_rename(messages_path(history_dir, id), bytes, ops));
  return write_meta_file(history_dir, meta, ops);
}

EngineResult<void> append_message(const std::filesystem::path& history_dir, const qm::Uuid& id,
                                  const Message& message, qm::FileOps& ops) {
  std::string line = write_message(message);
  line += '\n';

  // Read access too: the end of the file is inspected before appending.
  // O_APPEND puts the line at the end even when the file grew meanwhile.
  auto fd = ops.open(messages_path(history_dir, id), O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!fd) return qm::Unexpected{EngineError::io(fd.error())};
  if (auto appended = locked_append(ops, fd->get(), std::move(line)); !appended) {
    if (appended.error() == qm::make_error_code(qm::FsErrc::too_large)) {
      return qm::Unexpected{messages_file_full(id)};
    }
    return qm::Unexpected{EngineError::io(appended.error())};
  }
  if (auto closed = fd->close(); !closed) return qm::Unexpected{EngineError::io(closed.error())};

  auto text = read_bounded_text_file(meta_path(history_dir, id), kMaxSettingsFileBytes);
  if (!text) return {};
  auto meta = parse_meta_line(*text);
  if (!meta) return {};
  title_from_first_message(*meta, message);
  return write_meta_file(history_dir, *meta, ops);
}

}  // namespace quillmar
