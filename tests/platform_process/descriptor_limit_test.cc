#include "platform/process/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tandrel::platform::process {
namespace {

// The common soft limit of 1,024 is below what held control clients and
// devices can need; the app raises it to the hard one. In a child, so the
// test's own limits stay.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lowered = limit;
    lowered.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    raiseDescriptorLimitToHard();
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    ::_exit(raised.rlim_cur == limit.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tandrel::platform::process
