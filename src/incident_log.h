// The record appended to errorlogs when the client outlives its limit.
#pragma once

// Run through the shell one after another, while the client still runs:
// the time stamp, the process lines that name sftp, and the closing line.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ >> errorlogs",
    "ps | grep sftp >> errorlogs",
    "echo KILLING FTP  >> errorlogs",
};

// Appends one record. The commands' results are not examined: whatever
// they complain about goes to standard error and the kill still follows.
void record_incident();
