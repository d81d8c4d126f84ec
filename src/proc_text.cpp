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

// The fields after the command name: the state is the first of them (the
// third of the line). The command name in parentheses may itself hold
// ") ", so they follow the last closing parenthesis. Null when the text is
// not a stat line.
const char* after_command(const char* text, std::size_t length) {
    const char* close_paren = nullptr;
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == ')') close_paren = text + i;
    if (!close_paren || close_paren + 2 >= text + length || close_paren[1] != ' ') return nullptr;
    return close_paren + 2;
}

// The decimal field `field` (counted from 1 over the whole line, so 3 is
// the state) of a stat text, or -1.
long long stat_field(const char* text, std::size_t length, int field) {
    const char* at = after_command(text, length);
    if (at == nullptr) return -1;
    const char* end = text + length;
    for (int f = 3; f < field; ++f) {
        while (at < end && *at != ' ') ++at;
        if (at == end) return -1;
        ++at;
    }
    long long value = 0;
    return read_decimal(at, end, value) ? value : -1;
}

}  // namespace

char process_state(const char* text, std::size_t length) {
    const char* at = after_command(text, length);
    return at != nullptr ? *at : 0;
}

pid_t process_parent(const char* text, std::size_t length) {
    const long long parent = stat_field(text, length, 4);
    return parent >= 0 && parent <= INT_MAX ? static_cast<pid_t>(parent) : -1;
}

pid_t process_group(const char* text, std::size_t length) {
    const long long group = stat_field(text, length, 5);
    return group >= 0 && group <= INT_MAX ? static_cast<pid_t>(group) : -1;
}

long long process_start_time(const char* text, std::size_t length) { return stat_field(text, length, 22); }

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
