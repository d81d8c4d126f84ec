#include "cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct parse_case {
    std::vector<const char*> args;  // after the command name
    command_line_verdict verdict;
    int time_limit;
    bool trace;
    std::vector<std::string> client_args;
};

// The verdicts by their own names (g++ 10, Debian 11's, has no using enum).
inline constexpr command_line_verdict accepted = command_line_verdict::accepted;
inline constexpr command_line_verdict help = command_line_verdict::help;
inline constexpr command_line_verdict invalid_switch = command_line_verdict::invalid_switch;
inline constexpr command_line_verdict too_many_args = command_line_verdict::too_many_args;

const parse_case PARSE_CASES[] = {
    {{}, help, 0, false, {}},
    {{"-30", "host"}, accepted, 30, false, {"host"}},
    {{"-30"}, accepted, 30, false, {}},
    {{"host"}, accepted, 600, false, {"host"}},
    {{"-1000", "host"}, accepted, 1000, false, {"host"}},
    {{"-1001", "host"}, accepted, 1, true, {"host"}},
    {{"-2600"}, accepted, 1600, true, {}},
    {{"-45s", "h"}, accepted, 45, false, {"h"}},
    {{"-007", "h"}, accepted, 7, false, {"h"}},
    {{"-12abc", "host"}, accepted, 12, false, {"host"}},
    {{"-v", "host"}, accepted, 600, false, {"-v", "host"}},
    {{"-", "host"}, accepted, 600, false, {"-", "host"}},
    {{"--5", "host"}, accepted, 600, false, {"--5", "host"}},
    {{"-x5"}, accepted, 600, false, {"-x5"}},
    {{"host", "-30"}, accepted, 600, false, {"host", "-30"}},
    {{""}, accepted, 600, false, {""}},
    {{"-9", "a", "b c", "d", "e"}, accepted, 9, false, {"a", "b c", "d", "e"}},
    {{"a", "b", "c", "d"}, accepted, 600, false, {"a", "b", "c", "d"}},
    {{"a", "b", "c", "d", "e"}, too_many_args, 0, false, {}},
    {{"-9", "a", "b", "c", "d", "e"}, too_many_args, 0, false, {}},
    {{"-0"}, invalid_switch, 0, false, {}},
    {{"-000", "h"}, invalid_switch, 0, false, {}},
    {{"-0x", "h"}, invalid_switch, 0, false, {}},
    {{"-0", "a", "b", "c", "d", "e"}, invalid_switch, 0, false, {}},
    {{"-2147483647", "h"}, accepted, 2147482647, true, {"h"}},
    {{"-2147483648", "h"}, invalid_switch, 0, false, {}},
    {{"-99999999999999999999999", "h"}, invalid_switch, 0, false, {}},
    {{"-0002147483647"}, accepted, 2147482647, true, {}},
};

std::string describe(const parse_case& c) {
    std::string s = "cutoffrun";
    for (const char* a : c.args) s += std::string(" '") + a + "'";
    return s;
}

TEST(ParseCommandLine, TableOfCommandLines) {
    for (const parse_case& c : PARSE_CASES) {
        SCOPED_TRACE(describe(c));
        std::vector<const char*> argv{"cutoffrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        command_line parsed =
            parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
        ASSERT_EQ(parsed.verdict, c.verdict);
        if (c.verdict != accepted) continue;
        EXPECT_EQ(parsed.settings.time_limit, c.time_limit);
        EXPECT_EQ(parsed.settings.trace, c.trace);
        ASSERT_EQ(parsed.settings.client_arg_count,
                  static_cast<int>(c.client_args.size()));
        size_t first = argv.size() - 1 - c.client_args.size();
        for (size_t i = 0; i < c.client_args.size(); ++i) {
            EXPECT_EQ(parsed.settings.client_args[i], c.client_args[i]);
            // The very text of the argument vector, not a copy.
            EXPECT_EQ(parsed.settings.client_args[i], argv[first + i]);
        }
    }
}

TEST(ParseCommandLine, ZeroOrNegativeCountIsHelp) {
    const char* argv[] = {nullptr};
    EXPECT_EQ(parse_command_line(0, argv).verdict, help);
}

std::string report_text(const run_settings& settings) {
    iovec parts[TRACE_REPORT_PARTS];
    char limit_line[64];
    const int count = trace_report_parts(settings, parts, limit_line);
    std::string text;
    for (int i = 0; i < count; ++i) text.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return text;
}

TEST(TraceReport, ArgumentsInBracketsThenLimit) {
    run_settings s;
    s.time_limit = 30;
    s.trace = true;
    s.client_arg_count = 2;
    s.client_args[0] = "a";
    s.client_args[1] = "b c";
    EXPECT_EQ(report_text(s), "[a]\n[b c]\ntime limit is 30 seconds\n");
}

TEST(TraceReport, NoClientArguments) {
    run_settings s;
    s.time_limit = 1600;
    s.trace = true;
    EXPECT_EQ(report_text(s), "no args for sftp\ntime limit is 1600 seconds\n");
}

}  // namespace
