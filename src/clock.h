// The monotonic clock that every deadline of a run is kept on.
#pragma once

// Milliseconds on CLOCK_MONOTONIC. A raw system call, so that the timer
// and a child between vfork and exec may read it too.
long long monotonic_ms();
