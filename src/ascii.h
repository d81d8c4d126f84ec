// Character tests for the plain ASCII text the program reads (its command
// line, /proc, errorlogs): unlike <cctype>'s, they do not depend on the
// locale and take a plain char.
#pragma once

inline constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
