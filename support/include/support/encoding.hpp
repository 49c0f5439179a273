// Text decoding by the rules of the WHATWG Encoding Standard (labels, byte
// order marks, replacement of malformed input), the charset parameter of a
// media type, and full Unicode lower-casing. Backed by ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The canonical WHATWG name of the encoding a label denotes ("latin1" and
// "iso-8859-1" give "windows-1252", "utf8" gives "UTF-8"); labels are matched
// case-insensitively after trimming ASCII white space. nullopt for a label
// that names no encoding.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) noexcept;

// Decodes `bytes` to UTF-8 text as the standard's "decode" does: a byte
// order mark (EF BB BF, FF FE, FE FF) overrides `encoding` (a canonical name
// from whatwg_encoding_for_label) and is dropped; malformed input becomes
// U+FFFD. Never fails: an encoding that cannot be served decodes as UTF-8.
std::string decode_whatwg(std::string_view bytes, std::string_view encoding);

// The charset parameter of a Content-Type value ("text/html; charset=utf-8"),
// unquoted; nullopt when the value does not parse as a media type or has no
// such parameter.
std::optional<std::string> media_type_charset(std::string_view content_type);

// Full Unicode lower-case mapping of UTF-8 text (ill-formed input is
// repaired first), independent of locale.
std::string to_lower_unicode(std::string_view text);

}  // namespace qm
