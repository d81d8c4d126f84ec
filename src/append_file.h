// Appending the record to errorlogs so that the file cannot hold the
// append up past its deadline, cannot make it land in part, and cannot
// lead it to a file another user chose: O_APPEND alone does none of
// these (a FIFO nobody reads, a lease being broken, the file-size limit,
// a planted symbolic link).
#pragma once

#include <cstddef>

// Appends to `name` in the working directory (made as the shell makes it:
// 0666 less the umask), in one write for a regular file, nothing that
// would cross the file-size limit; a FIFO or device, or a lease another
// process holds on the file, gets `time_limit_ms`.
// Where another user can write to the directory, a symbolic link is not
// followed (it could point at any file of ours). 0, an errno, or:
inline constexpr int APPEND_CUT_SHORT = 250;     // time ran out after a part was written
inline constexpr int APPEND_FOREIGN_LINK = 251;  // a symbolic link in such a directory
int append_to_file(const char* name, const char* data, std::size_t size, int time_limit_ms);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);
