// The body that release builds link: nothing is read, so nothing but a test
// build can change these settings.
#include "cmd/hooks/test_hooks.h"

namespace hooks {

TestHooks ReadTestHooks(const vault::GetEnv&) { return TestHooks(); }

}  // namespace hooks
