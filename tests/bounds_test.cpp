#include "bounds.h"

#include <gtest/gtest.h>

#include "incident_log.h"

namespace {

// The figures the README and the man page give for a cut-off.
TEST(CutOffBounds, FiguresTheDocumentsGive) {
    EXPECT_EQ(command_deadline_ms(0, 0, 3, 0), 23500);  // the stamp
    EXPECT_EQ(command_deadline_ms(0, 1, 3, 0), 25000);  // the listing
    EXPECT_EQ(command_deadline_ms(0, 2, 3, 0), 26500);  // the closing line
    EXPECT_EQ(CAPTURE_BOUND_MS, 50000);
    EXPECT_EQ(PROCESSES_ENDED_BOUND_MS, 55000);
    EXPECT_EQ(RUN_END_BOUND_MS, 116000);
}

}  // namespace
