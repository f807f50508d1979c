// The stand-in for test sources the Windows build leaves out (tl_windows_skip_tests): one
// skipped case that says which and why.
#include <gtest/gtest.h>

TEST(WindowsBuild, LeftOutCases) { GTEST_SKIP() << "not built for Windows: " << TL_WINDOWS_SKIPPED; }
