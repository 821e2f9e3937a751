// The end-to-end tests' main: the process moves into a key store of its own before anything
// else runs (the program under test writes its real entries there).
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace larkspan_e2e {
std::string isolation_failure;
}

int main(int argc, char** argv) {
  larkspan_e2e::isolation_failure = larkspan_e2e::isolate_key_store();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
