// The TLS and socket tests assert on trace and debug lines, so every line
// must pass the logger's threshold, which is read once at the first line.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("VELTOREMOTE_LOG", "trace", 1);
  // The key log is switched on only by the tests that examine it.
  ::unsetenv("VX_SSL_KEYS_PATH");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
