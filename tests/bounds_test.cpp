#include "bounds.h"

#include <gtest/gtest.h>

#include "incident_log.h"

namespace {

// The figures the README and the man page give for a cut-off.
TEST(CutOffBounds, FiguresTheDocumentsGive) {
    EXPECT_EQ(command_deadline_ms(0, 0, 3, 0), 32000);  // the stamp
    EXPECT_EQ(command_deadline_ms(0, 1, 3, 0), 33500);  // the listing
    EXPECT_EQ(command_deadline_ms(0, 2, 3, 0), 35000);  // the closing line
    EXPECT_EQ(CAPTURE_BOUND_MS, 64500);
    EXPECT_EQ(PROCESSES_ENDED_BOUND_MS, 69500);
    EXPECT_EQ(RUN_END_BOUND_MS, 130500);
}

}  // namespace
