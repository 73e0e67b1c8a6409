#pragma once

#include <string>
#include <string_view>

namespace skelda::core::app {

// The usage text, first line "usage: " and the program name as invoked.
std::string usage_text(std::string_view program);

}  // namespace skelda::core::app
