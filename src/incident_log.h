// Appending the record to errorlogs in the working directory, in one
// write, so that records of runs cut off at the same moment never mix.
#pragma once

#include <cstddef>

#include "output.h"

// Appends the record from a writer process (writer.h), waiting
// APPEND_WAIT_MS for it; one still busy then (a working directory on a file
// system that does not answer) is left to land the record when it can.
// What went wrong goes to `said`. An empty record is not appended.
void append_record(const char* text, std::size_t size, held_lines& said);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);
