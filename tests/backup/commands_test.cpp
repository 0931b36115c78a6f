// The line of a failed remote command's output that its error message shows.
#include "backup/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace pelora::backup {
namespace {

// The last line that says something wins. In the first case the final remark and the blank line
// are passed over, and the line above them is chosen although an earlier one names the file.
TEST(ErrorLine, PassesOverTarsClosingRemarks) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The limit is 300 bytes: 400 are cut to 300 plus an ellipsis, while exactly 300 stay untouched.
  const Case cases[] = {
      {"tar closing lines skipped",
       "tar: site/x: Cannot stat: No such file or directory\n"
       "tar: Exiting with failure status due to previous errors\n"
       "\n"
       "tar: Error is not recoverable: exiting now\n",
       "tar: Exiting with failure status due to previous errors"},
      {"error exit delayed skipped", "real problem\ntar: Error exit delayed from previous errors\n", "real problem"},
      {"no output", "", "无输出"},
      {"only skipped lines", "\n \ntar: Error is not recoverable: exiting now\n", "无输出"},
      {"long line cut", std::string(400, 'a'), std::string(300, 'a') + "…"},
      {"300 bytes kept whole", std::string(300, 'b'), std::string(300, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorLine(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace pelora::backup
