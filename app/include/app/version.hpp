// The application's version, as usage events and the lifecycle report name it.
#pragma once

#include <string_view>

namespace quillmar::app {

inline constexpr std::string_view kAppVersion = "0.8.0";

}  // namespace quillmar::app
