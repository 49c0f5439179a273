// Fuzzes the event-stream line reader: the same bytes must yield the same
// data payloads however the network splits them (all at once, byte by byte,
// in uneven chunks), one payload per complete "data:" line, each valid UTF-8
// without surrounding white space; what waits in the buffer is always the
// unfinished last line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/llm/sse.hpp"
#include "support/utf8.hpp"

namespace {

using quillmar::next_sse_data;
using quillmar::SseBuffer;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sse_fuzz: %s\n", what);
    std::abort();
  }
}

// Feeds `text` in pieces of the lengths `next_length` gives, taking every
// payload that is complete after each piece, then ends the stream the way
// the reader does (a line feed closes a last unterminated line).
template <class F>
std::vector<std::string> feed(std::string_view text, F next_length) {
  SseBuffer buffer;
  // The same bytes, the payloads taken unchecked with the word on their
  // encoding: the same payloads once cleaned, and never called valid when
  // they are not.
  SseBuffer checked;
  std::vector<std::string> out;
  std::size_t fed = 0;
  std::size_t taken = 0;
  auto drain_checked = [&] {
    bool valid = false;
    while (auto payload = checked.next_data_unchecked(valid)) {
      require(!valid || qm::is_valid_utf8(*payload), "a payload called valid is not");
      std::string storage;
      require(taken < out.size() && quillmar::sse_clean_payload(*payload, storage) == out[taken],
              "checked payloads differ");
      ++taken;
    }
  };
  auto drain = [&] {
    while (auto payload = next_sse_data(buffer)) out.push_back(std::move(*payload));
    drain_checked();
    // Everything up to the last line feed has been consumed.
    const std::string_view given = text.substr(0, fed);
    const std::size_t nl = given.rfind('\n');
    const std::string_view rest = nl == std::string_view::npos ? given : given.substr(nl + 1);
    require(buffer.view() == rest && buffer.size() == rest.size(),
            "buffer holds other than the last line");
  };
  while (fed < text.size()) {
    const std::size_t n = std::min(text.size() - fed, std::max<std::size_t>(1, next_length()));
    buffer.append(text.substr(fed, n));
    checked.append(text.substr(fed, n));
    fed += n;
    drain();
  }
  buffer.append("\n");
  checked.append("\n");
  while (auto payload = next_sse_data(buffer)) out.push_back(std::move(*payload));
  drain_checked();
  require(taken == out.size(), "checked payloads missing");
  require(buffer.size() == 0, "bytes left after the end");
  return out;
}

// The payloads by definition: one per line that starts with "data:".
std::vector<std::string> expected(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::string all(text);
  all += '\n';
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = std::string_view(all).substr(start, nl - start);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    const std::string repaired = qm::repair_utf8(line);
    out.emplace_back(qm::trim_white_space(repaired));
  }
  return out;
}

bool white_at_either_end(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (qm::is_white_space(qm::decode_utf8_at(s, i))) return true;
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return qm::is_white_space(qm::decode_utf8_at(s, last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto whole = feed(text, [&] { return text.size(); });
  require(whole == expected(text), "payloads differ from the lines");
  for (const auto& p : whole) {
    require(qm::is_valid_utf8(p), "payload is not UTF-8");
    require(p.find('\n') == std::string::npos, "payload holds a line feed");
    require(!white_at_either_end(p), "payload not trimmed");
  }

  require(feed(text, [] { return 1; }) == whole, "byte by byte differs");
  // Uneven chunks, drawn from the input so that a crash reproduces.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ size;
  for (unsigned char c : text) state = (state ^ c) * 0x100000001B3ULL;
  auto uneven = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto r = static_cast<std::size_t>(state >> 33);
    // Mostly short pieces, now and then a long one.
    return (r & 7) == 0 ? r % 4096 : r % 17;
  };
  require(feed(text, uneven) == whole, "uneven chunks differ");
  return 0;
}
