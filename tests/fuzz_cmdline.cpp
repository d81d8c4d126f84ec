// libFuzzer target for the command-line interpretation. The input is the
// argument list, one argument per NUL-terminated piece. Every result must
// obey the rules of the command line; a violation traps.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cmdline.h"

namespace {

// Pieces beyond the twelfth are dropped; argv has two more slots, for the program name and the
// closing null.
constexpr int MAX_ARGS = 12;

void check(bool rule) {
    if (!rule) __builtin_trap();
}

// The switch's digits as a number, saturated well above the 32-bit range.
std::int64_t digits_value(const char* arg) {
    std::int64_t value = 0;
    // Once saturated, the value stays there whatever digits follow; the first non-digit ends the
    // number, so "-30x" gives 30.
    for (const char* p = arg + 1; *p >= '0' && *p <= '9'; ++p)
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (*p - '0');
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char storage[1 << 16];
    // An input that fills the buffer exactly is refused too, as the terminator needs a byte.
    if (size >= sizeof storage) return 0;
    std::memcpy(storage, data, size);
    storage[size] = '\0';

    const char* argv[MAX_ARGS + 2] = {"cutoffrun"};
    int argc = 1;
    for (std::size_t start = 0; start <= size && argc <= MAX_ARGS;) {
        argv[argc++] = storage + start;
        start += std::strlen(storage + start) + 1;
        // A final NUL ends the last argument without adding an empty one: "a\0" is one argument,
        // "a\0\0b" is three.
        if (start >= size) break;
    }
    // The loop has made one empty argument from empty input; this takes it back.
    if (size == 0) argc = 1;
    argv[argc] = nullptr;

    const command_line parsed = parse_command_line(argc, argv);
    const run_settings& s = parsed.settings;
    const int n = argc - 1;
    // Must return here, since argv[1] is null without arguments.
    if (n == 0) {
        check(parsed.verdict == command_line_verdict::help);
        return 0;
    }
    const bool has_switch = is_time_switch(argv[1]);
    check(has_switch == (argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9'));
    const int client_count = has_switch ? n - 1 : n;
    const std::int64_t value = has_switch ? digits_value(argv[1]) : DEFAULT_TIME_LIMIT;
    // A value equal to TRACE_OFFSET is still a plain, untraced limit.
    const std::int64_t limit = value > TRACE_OFFSET ? value - TRACE_OFFSET : value;
    // The upper bound applies before the offset is taken off.
    const bool bad_switch = has_switch && (limit <= 0 || value > INT32_MAX);

    switch (parsed.verdict) {
    case command_line_verdict::help:
        check(false);
        break;
    case command_line_verdict::invalid_switch:
        check(bad_switch);
        break;
    case command_line_verdict::too_many_args:
        // A bad switch takes precedence over too many arguments.
        check(!bad_switch && client_count > MAX_CLIENT_ARGS);
        break;
    case command_line_verdict::accepted:
        check(!bad_switch && client_count <= MAX_CLIENT_ARGS);
        check(s.time_limit >= 1 && s.time_limit == limit);
        check(s.trace == (value > TRACE_OFFSET));
        check(s.client_arg_count == client_count);
        // Compares pointers, not text: the settings must refer to argv's own strings, from index 2
        // after a switch, otherwise 1.
        for (int i = 0; i < s.client_arg_count; ++i) check(s.client_args[i] == argv[argc - client_count + i]);
        break;
    }
    return 0;
}
