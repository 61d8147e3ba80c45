// A test program whose one test fails on purpose. WineKeepsTheExitStatus
// expects its status 1 through wine-run: were it lost, every Windows test
// would pass whatever it found.
#include <gtest/gtest.h>

TEST(FailingOnPurpose, Fails) { FAIL() << "fails on purpose"; }
