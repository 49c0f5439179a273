// Number texts shared by the reader's messages and the writer.
#pragma once

#include <string>

namespace qm::json {

// A double as Rust's Display shows it in error messages: all digits, no
// exponent, the shortest that reads back, with ".0" added to whole numbers
// ("1.0", "0.5", "18446744073709552000.0").
std::string display_float(double d);

}  // namespace qm::json
