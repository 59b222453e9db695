#include "platform/journal/journal_log_sink.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/uuid.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

bool hasJournal() { return access("/run/systemd/journal/socket", W_OK) == 0; }

TEST(JournalLogSink, WithoutAJournalTheStderrSinkStays) {
  if (hasJournal()) GTEST_SKIP() << "this system has a journal";
  EXPECT_EQ(makeJournalLogSink(), nullptr);
}

TEST(JournalLogSink, RecordCarriesSubsystemCategoryAndPriority) {
  if (!hasJournal()) GTEST_SKIP() << "needs a running systemd journal";
  TANDREL_REQUIRE_TOOL("journalctl");
  auto sink = makeJournalLogSink();
  ASSERT_NE(sink, nullptr);
  std::string marker = "journal-test-" + base::Uuid::random().text();
  sink->write(base::LogLevel::error, "listener", marker + " %s %n");

  std::string output;
  for (int attempt = 0; attempt < 50 && output.find(marker) == std::string::npos; ++attempt) {
    output.clear();
    testing::runShell("journalctl -o export --no-pager TANDREL_CATEGORY=listener MESSAGE='" + marker +
                          " %s %n' 2>/dev/null",
                      &output);
    if (output.find(marker) == std::string::npos) usleep(100000);
  }
  EXPECT_NE(output.find("TANDREL_SUBSYSTEM=com.quillfen.tandrel.companion"), std::string::npos);
  EXPECT_NE(output.find("PRIORITY=3"), std::string::npos);
  EXPECT_NE(output.find(marker + " %s %n"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::platform
