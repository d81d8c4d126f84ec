#include "incident_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "incident_commands.h"
#include "writer.h"

const char* describe_append_failure(int error) {
    switch (error) {
    case ENXIO:
        return "it is a FIFO that nobody reads";
    case ETIMEDOUT:
        return "it did not take the record in time";
    case APPEND_CUT_SHORT:
        return "it took only part of the record in time";
    case APPEND_FOREIGN_LINK:
        return "it is a symbolic link in a directory that other users can write to";
    default:
        return std::strerror(error);
    }
}

void append_record(const char* text, std::size_t size, held_lines& said) {
    if (size == 0) return;
    batch record;
    const iovec whole{const_cast<char*>(text), size};
    record.parts = &whole;
    record.count = 1;
    record.append_to = INCIDENT_LOG;
    const batch_report report = write_batch(record, APPEND_WAIT_MS);
    switch (report.outcome) {
    case batch_outcome::written:
        break;
    case batch_outcome::failed:
        hold_line(said, "cannot append the record to %s: %s\n", INCIDENT_LOG, describe_append_failure(report.error));
        break;
    case batch_outcome::no_process:
        hold_line(said, "cannot append the record to %s: no process to append it: %s\n", INCIDENT_LOG,
                  std::strerror(report.error));
        break;
    case batch_outcome::late:
        // As the first process of a PID namespace, the kernel ends every
        // process left in it as this one ends, the writer among them.
        if (getpid() == 1)
            hold_line(said,
                      "%s did not answer in time; the record is lost: process %d, which would append it, ends with "
                      "this PID namespace\n",
                      INCIDENT_LOG, static_cast<int>(report.writer));
        else
            hold_line(said, "%s did not answer in time; process %d appends the record when it does\n", INCIDENT_LOG,
                      static_cast<int>(report.writer));
        break;
    }
}
