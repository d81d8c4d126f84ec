// The commands that write the incident record, and where.
#pragma once

inline constexpr const char* INCIDENT_LOG = "errorlogs";

// Run through /bin/sh one after another, while the client still runs: the
// time stamp, the process lines that name sftp, and the closing line.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ >> errorlogs",
    "ps | grep sftp >> errorlogs",
    "echo KILLING FTP  >> errorlogs",
};
inline constexpr int INCIDENT_COMMAND_COUNT = static_cast<int>(sizeof INCIDENT_COMMANDS / sizeof INCIDENT_COMMANDS[0]);

// The programs those command lines look up on PATH.
inline constexpr const char* INCIDENT_PROGRAMS[] = {"date", "ps", "grep"};
