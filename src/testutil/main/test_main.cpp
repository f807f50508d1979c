// The main of every test binary. Code under test may start "this executable" as the program
// (a detached "flush --once", a "prompt-session"); inside a test binary that would run the whole
// suite again, which would start itself again, without end. Such a start is answered here by
// doing nothing: only arguments meant for GoogleTest run the tests.
#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--gtest")) return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
