// Lossless TOML 1.1 documents: parse, query, edit, write back byte for byte.
#pragma once

#include "support/toml/document.hpp"  // IWYU pragma: export
#include "support/toml/error.hpp"     // IWYU pragma: export
#include "support/toml/model.hpp"     // IWYU pragma: export
