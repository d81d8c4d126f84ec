// The commands whose output is the incident record, and where it goes.
#pragma once

#include "bounds.h"

inline constexpr const char* INCIDENT_LOG = "errorlogs";

// Run through /bin/sh one after another, while the client still runs, each
// with its standard output read by the supervisor: the time stamp, the
// process lines that name sftp, and the closing line. What they print is
// the record, appended to INCIDENT_LOG in one write.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ",
    "ps | grep sftp",
    "echo KILLING FTP",
};
static_assert(sizeof INCIDENT_COMMANDS / sizeof INCIDENT_COMMANDS[0] == RECORD_COMMAND_COUNT);

// The programs those command lines look up on PATH (echo is the shell's).
inline constexpr const char* INCIDENT_PROGRAMS[] = {"date", "ps", "grep"};
inline constexpr int INCIDENT_PROGRAM_COUNT = 3;
