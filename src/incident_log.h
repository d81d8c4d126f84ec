// The record appended to errorlogs when the client outlives its limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "bounds.h"
#include "incident_commands.h"
#include "output.h"
#include "path_probe.h"

// The commands write the record here first, in a directory of the run's
// own, so that records of simultaneous timeouts never mix. Its name says
// whose it is, cutoffrun-PID-TICKS-NS-XXXXXX (the supervisor's pid, start
// time and PID namespace), so that a later cut-off can remove one that a
// killed run left, judging only owners of its own PID namespace: /tmp may
// be shared between namespaces, where the same pid names another process.
inline constexpr char SCRATCH_PREFIX[] = "cutoffrun-";
// Where scratch directories are made, in this order: a memory file system
// first (no disk can slow it, it cannot hang, and a container with a
// read-only root has one), then /tmp, then the working directory itself,
// named relative to it (the path it was reached by may lie under a /tmp
// that no longer answers).
inline constexpr const char* MEMORY_SCRATCH_PLACE = "/dev/shm";
inline constexpr const char* WORKING_DIRECTORY_PLACE = ".";
inline constexpr const char* SCRATCH_PLACES[] = {MEMORY_SCRATCH_PLACE, "/tmp", WORKING_DIRECTORY_PLACE};
static_assert(sizeof SCRATCH_PLACES / sizeof SCRATCH_PLACES[0] == SCRATCH_PLACE_COUNT, "the bounds count the places");
// Places are told by name: two uses of one string literal need not be one
// object (a sanitizer build gives each its own).
inline bool same_place(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
inline constexpr int SCRATCH_DIR_SIZE = 96;

// At most this much of a scratch record is read back (a listing of some
// hundred thousand sftp processes); one cut there is not whole.
inline constexpr std::size_t RECORD_TEXT_LIMIT = 4u << 20;

// Memory shared between the supervisor and the helpers that take the
// record (anonymous and shared, mapped at a cut-off; pages are only
// touched as they are written).
struct shared_record {
    path_answers path;  // which PATH entries answer
    // Each place's own, written by the helpers that made its directory and
    // read it back: one that answers late writes over nothing in use.
    struct place_record {
        char scratch_dir[SCRATCH_DIR_SIZE];
        std::size_t size;  // of the text read back
        char text[RECORD_TEXT_LIMIT];
    } places[SCRATCH_PLACE_COUNT];
};

struct captured_record {
    shared_record* shared = nullptr;
    // The record as the commands wrote it in the scratch directory; null
    // when they wrote to errorlogs here themselves, or wrote nothing.
    const char* text = nullptr;
    std::size_t size = 0;
    // What went wrong, to be said once the run's processes have ended.
    held_lines notes;
};

// Unmaps what the record was taken into.
void release_record(captured_record& record);

struct scratch_owner_id {
    pid_t pid = 0;
    long long start_ticks = 0;
    unsigned long long pid_namespace = 0;
};
// The owner of a scratch directory named as above, false for any other
// name.
bool scratch_owner(const char* name, scratch_owner_id& owner);

// Removes, from a process of its own that nobody waits for, the scratch
// directories whose owner has died (a run killed while it took the
// record), and this run's own (made by a helper that answered too late to
// be used); never one whose owner runs, nor one it cannot tell.
void sweep_dead_scratch_dirs();

// Appends a record captured in a scratch place to errorlogs here, in one
// write, from a process of its own: one that sleeps APPEND_TIME_LIMIT_MS in the
// kernel (a hung file system), or does not end within APPEND_LOAD_LIMIT_MS,
// is left to go on, and lands the record when the file system answers.
// Says on standard error what went wrong, and releases the record.
void append_record(captured_record& record);

// When record command `index` of `count`, started at `now`, must be done,
// for a record that began at `record_start` (all in milliseconds).
long long command_deadline_ms(long long record_start, int index, int count, long long now);

// True for a text that is one whole record: a time stamp line first and
// the KILLING FTP line last.
bool is_whole_record(const char* text, std::size_t size);

// Whether a scratch record is appended as it stands: when the text is
// whole, or when a command was cut short (ended at its deadline, or never
// started), which was said already and would only be cut short again in
// the next place. The commands' statuses say nothing of the place: grep
// fails when it matches nothing.
bool use_scratch_record(bool a_command_cut_short, const char* text, std::size_t size);

// Appends data to the file at `path` (created as the shell creates it:
// mode 0666 less the umask), in one write for a regular file, waiting at
// most `time_limit_ms` for a FIFO or device that does not take it. Data that
// would take a regular file beyond the file-size limit is not written at
// all. Returns 0, or the errno of the failure (ETIMEDOUT when the time ran
// out before anything was written, APPEND_CUT_SHORT when it ran out after a
// part of it).
inline constexpr int APPEND_CUT_SHORT = 250;  // above every errno
int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);
