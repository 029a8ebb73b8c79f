#pragma once
// The processes this test process started, and theirs, found by their parent
// in /proc from the test's own process id: never by a name looked for on the
// whole machine, which finds the stand-ins of another test run beside this
// one.
//
//   EXPECT_TRUE(pelko::testing::own_descendants("sleep 623").empty()) << "no stalled FFmpeg is left";

#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pelko::testing {

// The descendants of this process still running whose command line (its
// arguments joined by single spaces) is `command_line`. A process that has
// ended but is not reaped yet has no command line, and is not one.
std::vector<pid_t> own_descendants(std::string_view command_line);

}  // namespace pelko::testing
