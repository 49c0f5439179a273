// The strict reader's two ways through a text, apart, so that tests and the
// fuzz target can hold them against each other. read() takes the fast one
// and, where it gives up, the other.
#pragma once

#include <cstddef>
#include <optional>

#include "support/json_reader.hpp"

namespace qm::json::detail {

// Reads doc.text into doc.nodes without wording errors: true when the text
// is one well-formed value within `max_depth` that it could read, false
// (doc then holds a part of the nodes) for anything else.
bool read_fast(DocumentData& doc, std::size_t max_depth);

// Reads doc.text into doc.nodes through nlohmann's SAX parser, which also
// tells what is wrong and where. May throw std::bad_alloc.
std::optional<Error> read_wording_errors(DocumentData& doc, std::size_t max_depth);

}  // namespace qm::json::detail
