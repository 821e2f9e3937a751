// The decoders' debug lines are on for this test binary: the switch is read
// once, at its first use, so it is set before any test runs.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool kDebugOn = [] { return ::setenv("LARKSPAN_DEBUG", "1", 1) == 0; }();
}  // namespace
