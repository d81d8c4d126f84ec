// What it guarantees: the record's append ends by its deadline, lands whole or not at all, and
// never reaches a file another user chose; nothing standard does, as O_APPEND alone is held up by
// a FIFO nobody reads or a lease being broken, cut short by the file-size limit, and led by a
// planted symbolic link.
#pragma once

#include <cstddef>

// Appends to `name` in the working directory (made as the shell makes it: 0666 less the umask),
// in one write for a regular file, nothing that would cross the file-size limit; a FIFO, device
// or another process's lease on the file gets `time_limit_ms`. A symbolic link is not followed
// where another user can write to the directory (it could name any file of ours). 0, an errno, or:
inline constexpr int APPEND_CUT_SHORT = 250;     // time ran out after a part was written
inline constexpr int APPEND_FOREIGN_LINK = 251;  // a symbolic link in such a directory
int append_to_file(const char* name, const char* data, std::size_t size, int time_limit_ms);

const char* describe_append_failure(int error);
