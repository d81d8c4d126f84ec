#include "proc_text.h"

#include <climits>
#include <cstdlib>

#include "ascii.h"

namespace {

// Reads the digits at `at` as a number and moves past them. False when
// there are none, or too many for a long long.
bool read_decimal(const char*& at, const char* end, long long& value) {
    const char* digits = at;
    value = 0;
    for (; at < end && is_digit(*at); ++at) {
        if (value > (LLONG_MAX - 9) / 10) return false;
        value = value * 10 + (*at - '0');
    }
    return at > digits;
}

}  // namespace

bool parse_process_stat(const char* text, std::size_t length, process_stat& stat) {
    // The fields follow the last closing parenthesis: the state is the
    // third of the line, the parent the fourth, the group the fifth, the
    // start time the twenty-second.
    const char* at = nullptr;
    for (std::size_t i = 0; i + 2 < length; ++i)
        if (text[i] == ')' && text[i + 1] == ' ') at = text + i + 2;
    if (at == nullptr) return false;
    const char* end = text + length;
    stat = process_stat{*at};
    long long value = 0;
    for (int field = 3; field <= 22 && at < end; ++field) {
        const bool number = read_decimal(at, end, value);
        if (field == 4) stat.parent = number && value <= INT_MAX ? static_cast<pid_t>(value) : -1;
        if (field == 5) stat.group = number && value <= INT_MAX ? static_cast<pid_t>(value) : -1;
        if (field == 22) stat.start_ticks = number ? value : -1;
        while (at < end && *at != ' ') ++at;
        if (at < end) ++at;
    }
    return true;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool add_pid(pid_list& list, pid_t pid) {
    if (list.count == list.capacity) {
        const std::size_t capacity = list.capacity == 0 ? 64 : list.capacity * 2;
        void* grown = std::realloc(list.items, capacity * sizeof(pid_t));
        if (grown == nullptr) return false;
        list.items = static_cast<pid_t*>(grown);
        list.capacity = capacity;
    }
    list.items[list.count++] = pid;
    return true;
}

void free_pid_list(pid_list& list) {
    std::free(list.items);
    list = pid_list{};
}

void parse_pid_list(pid_list_parser& parser, const char* text, std::size_t size, pid_list& pids) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            // A number too large to be a pid is read to its end, then dropped.
            if (parser.value <= INT_MAX) parser.value = parser.value * 10 + (c - '0');
            parser.in_number = true;
        } else {
            finish_pid_list(parser, pids);
        }
    }
}

bool finish_pid_list(pid_list_parser& parser, pid_list& pids) {
    if (parser.in_number && parser.value > 0 && parser.value <= INT_MAX &&
        !add_pid(pids, static_cast<pid_t>(parser.value)))
        parser.lost = true;
    parser.value = 0;
    parser.in_number = false;
    return !parser.lost;
}
