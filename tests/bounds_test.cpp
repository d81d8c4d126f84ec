#include "bounds.h"

#include <gtest/gtest.h>

#include "incident_log.h"
#include "supervise.h"

namespace {

// The figures the README and the man page give for a cut-off.
TEST(CutOffBounds, FiguresTheDocumentsGive) {
    EXPECT_EQ(command_deadline_ms(0, 0, 0), 19000);  // the stamp
    EXPECT_EQ(command_deadline_ms(0, 1, 0), 30000);  // the listing
    EXPECT_EQ(command_deadline_ms(0, 2, 0), 45000);  // the closing line
    EXPECT_EQ(CAPTURE_BOUND_MS, 45500);
    EXPECT_EQ(PROCESSES_ENDED_BOUND_MS, 55500);
    EXPECT_EQ(RUN_END_BOUND_MS, 94000);
}

// A killed client is waited for its whole time, however it seems, unless
// it is stuck in a PATH entry that the record's lookup found not to
// answer: still in its exec, with such an entry found.
TEST(CutOffBounds, KilledClientsWait) {
    EXPECT_EQ(killed_client_wait_ms(false, false), KILLED_CHILD_WAIT_MS);
    EXPECT_EQ(killed_client_wait_ms(false, true), KILLED_CHILD_WAIT_MS);  // sftp runs: the entry was not its
    EXPECT_EQ(killed_client_wait_ms(true, false), KILLED_CHILD_WAIT_MS);  // loading sftp on a loaded machine
    EXPECT_EQ(killed_client_wait_ms(true, true), KILLED_IN_HUNG_LOOKUP_WAIT_MS);
}

}  // namespace
