// Conversation files in a history directory: id + ".json" (the metadata
// document), id + ".jsonl" (one compact JSON message per line, each ending in
// a line feed) and id + ".lock" (the session lease, see lease.hpp).
//
// All operations are blocking file-system work (run them on the blocking
// pool), take the history directory as an argument and take no locks: several
// processes may share one directory. The session lease keeps two processes
// from running turns of one session together; save_conversation refuses to
// replace a message file that no longer starts with the messages it was given.
// The writers open, write, sync and rename through `ops` (the system's calls
// unless a test gives a wrapper that fails some of them).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/core/models.hpp"
#include "engine/error.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace quillmar {

std::filesystem::path meta_path(const std::filesystem::path& history_dir, const qm::Uuid& id);
std::filesystem::path messages_path(const std::filesystem::path& history_dir, const qm::Uuid& id);

// The metadata file and the messages. NotFound "Conversation <id> not found at
// <path>" when the metadata file's attributes cannot be read (also when only
// the message file exists); Io when it cannot be read as UTF-8; Json when it
// does not decode; then whatever read_messages gives. The metadata's own id is
// not compared with `id`.
EngineResult<Conversation> load_conversation(const std::filesystem::path& history_dir,
                                             const qm::Uuid& id);

// The metadata of every conversation in the folder, in listing order: each
// "<name>.json" that decodes (any other JSON file is not a conversation).
// One whose file is gone by the time it is read (deleted by another caller
// after the folder was read) is simply not listed; a file that cannot be
// read for another reason fails the listing with Io, as does the folder.
// `before_read`, when set, runs before each file is read, with its path (a
// test's seam for a deletion in between).
EngineResult<std::vector<ConversationMeta>> list_conversation_metas(
    const std::filesystem::path& history_dir,
    const std::function<void(const std::filesystem::path&)>& before_read = {});

// The messages in file order; an empty list when the file is missing. Lines
// are split at line feeds (a CR before the LF goes with it) and blank lines
// are skipped. A last line that does not decode (a write cut off by a crash or
// a full disk) is dropped; any other line that does not decode fails the read
// with Json. Io when the file cannot be read or is not UTF-8 (an unterminated
// last line that is not UTF-8 counts as cut off, not as an error).
// What a read decoded is kept for a while (a few files, bounded in size), so
// that the next read of the same, grown file decodes only the lines added
// since; a file replaced or changed in place is read anew.
EngineResult<std::vector<Message>> read_messages(const std::filesystem::path& history_dir,
                                                 const qm::Uuid& id);

// Replaces both files with `conversation` (never changed). Refused with
// ConversationModified, before anything is written, unless the stored
// messages are a prefix of conversation.messages; refused with Io
// (FsErrc::too_large) when the message file would be larger than
// read_messages takes in (kMaxMessagesFileBytes). The title is derived from
// the first user message when the metadata has none; updated_at of the file
// becomes the time of writing. A failed message-file write leaves the
// metadata file as it was.
EngineResult<void> save_conversation(const std::filesystem::path& history_dir,
                                     const Conversation& conversation,
                                     qm::FileOps& ops = qm::system_file_ops());

// Adds `message` as one line at the end of the message file (created when
// missing), then rewrites the metadata file when it exists and decodes (new
// updated_at, title from this message when there is none yet); a missing or
// undecodable metadata file is left alone and the append still succeeds.
// A last line left unfinished by an earlier interrupted write is cut away
// first, so that the new line does not glue onto it (a last line that is a
// complete message lacking only its line feed is kept and terminated). A
// failed write takes back what it wrote of its own line, where it can. An
// append that would make the file larger than read_messages takes in
// (kMaxMessagesFileBytes) is refused with Io (FsErrc::too_large) and writes
// nothing: the conversation stays readable as it was.
// Appenders in this program and others take an advisory lock on the message
// file for the repair and the write (Io when another holder keeps it for more
// than 10 seconds).
EngineResult<void> append_message(const std::filesystem::path& history_dir, const qm::Uuid& id,
                                  const Message& message, qm::FileOps& ops = qm::system_file_ops());

// Sets meta.title to the first 80 characters (Unicode scalar values) of the
// message's text blocks joined without separator, when meta has no title,
// the message is a user message and the joined text is not empty.
void title_from_first_message(ConversationMeta& meta, const Message& message);

// Writes the metadata file for `meta` (never changed) with updated_at set to
// now. Json when cwd is not valid UTF-8 (nothing written), Io on write
// failure.
EngineResult<void> write_meta_file(const std::filesystem::path& history_dir,
                                   const ConversationMeta& meta,
                                   qm::FileOps& ops = qm::system_file_ops());

// The two whole-file writers of qm (support/fs.hpp) with their failure as Io.
// write_then_rename uses the fixed temporary name path + ".tmp" (calls for one
// target must not overlap); write_file_atomic a unique one per call. A failed
// call removes the temporary file it wrote; the target keeps its old content.
EngineResult<void> write_then_rename(const std::filesystem::path& path, std::string_view bytes,
                                     qm::FileOps& ops = qm::system_file_ops());
EngineResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                     qm::FileOps& ops = qm::system_file_ops());
// qm::create_exclusive, except that a write that fails once the file exists
// removes the file again: nothing is left that others would read as a record
// still being written. errc::file_exists when the name is taken.
qm::FsResult<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                         unsigned mode = 0666,
                                         qm::FileOps& ops = qm::system_file_ops());

}  // namespace quillmar
