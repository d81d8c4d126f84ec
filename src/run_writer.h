// The run's writers. What they guarantee: from the client's start every line lands, in order, once
// its stream takes it, and no stream holds up the run; nothing standard does, as a blocking write
// has no bound, O_NONBLOCK would change the description sftp shares, and a file system that stops
// answering ignores it anyway. A writer is a process per destination (standard output and error
// share one where they lie on the same pipe, file or terminal, so that their lines keep their
// order), started with its first lines and handed the later ones over a socket the supervisor
// never waits on; it outlives the supervisor where it must.
#pragma once

#include <sys/uio.h>

// Hands the batch for stream `fd` to the writer of its destination,
// started with it where there is none: 0 then, or the errno of a fork that
// failed (nothing is written). Without a socket for a writer (a descriptor
// limit all but used up), one for this batch alone, waited for, so that no
// later line can land before it: `lost` when it did not write it in time,
// as when the writer is gone.
int hand_to_writer(int fd, const iovec* parts, int count, bool& lost);

// Before the supervisor ends: each writer is told there is nothing more and
// waited for until it has written everything, OUTPUT_WAIT_MS at most from
// its first step; one that a stream holds up lands the rest when it can.
void land_output();
