// main() of every test program that may reach the network: the process is
// isolated before GoogleTest (or anything else) opens a socket. The resolver's
// two built-in servers live on lo inside the namespace, so they are ours.
#include <gtest/gtest.h>
#include <stdio.h>

#include "netns.h"

int main(int argc, char **argv) {
  static const char *const kAddrs[] = {"114.114.114.114", "8.8.8.8"};
  if (!testsupport::enter_private_netns(kAddrs, 2)) {
    fprintf(stderr, "FATAL: cannot isolate the network; refusing to run\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
