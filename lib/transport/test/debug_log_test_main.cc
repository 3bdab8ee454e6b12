// Entry point of the test programs that read debug lines.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The threshold is read at the first line, so it is set before any test.
  ::setenv("VELTOREMOTE_LOG", "debug", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
