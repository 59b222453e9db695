/*
 * Checks what the journal sink puts on the wire and what a real journal makes of it. The wire test
 * forks a child that hides /run behind a private tmpfs, binds its own socket at the journal's
 * path, logs two records and sends the raw datagrams back through a pipe. The parent unpacks that
 * report, parses the fields and compares them. The other tests depend on whether the system has a
 * journal: one needs it absent, the other needs it running, and each skips otherwise.
 */
#include "platform/journal/journal_log_sink.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

// Tests that the socket exists and that this process may write to it, not that a daemon is reading
// from it.
bool hasJournal() { return access("/run/systemd/journal/socket", W_OK) == 0; }

TEST(JournalLogSink, WithoutAJournalTheStderrSinkStays) {
  if (hasJournal()) GTEST_SKIP() << "this system has a journal";
  EXPECT_EQ(makeJournalLogSink(), nullptr);
}

// What the sink sent, read from a datagram socket standing where the
// journal's is: in a child process with a private mount namespace whose /run
// is an empty tmpfs, so nothing outside the child sees it.
struct CapturedRecords {
  bool namespaceRefused = false;  // no private mount namespace could be made
  // Starts as true, the failing value, so a child that died before reporting cannot pass for one
  // that saw no sink.
  bool sinkBeforeSocket = true;   // makeJournalLogSink() with no journal socket
  std::vector<std::string> datagrams;
};

// Exit code for "cannot be tested here", which the parent turns into a skip. It must stay distinct
// from 0 and from 13 to 17, which the child uses for success and real failures.
constexpr int kNamespaceRefused = 10;

// Leaves through _exit on each path, so the forked copy of the test program runs no exit handlers
// and does not flush output buffered before the fork a second time.
[[noreturn]] void captureInChild(int out) {
  auto fail = [](int code) { _exit(code); };
  if (unshare(CLONE_NEWNS) != 0) fail(kNamespaceRefused);
  // Private first, so the tmpfs below never propagates to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kNamespaceRefused);
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) fail(kNamespaceRefused);
  if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) fail(13);
  // Has to be asked before the bind below, which creates the socket file that the sink looks for.
  const bool sinkBeforeSocket = makeJournalLogSink() != nullptr;

  const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  if (journal < 0 || bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail(14);
  auto sink = makeJournalLogSink();
  if (!sink) fail(15);
  // The conversion specifiers must arrive as plain text; a sink that used the message as a format
  // string would alter it or crash. The order of the two writes fixes the order of the datagrams
  // in the report.
  sink->write(base::LogLevel::error, "listener", "Secure connection failed: %s %n");
  sink->write(base::LogLevel::fault, "secure-runtime", "two\nlines");

  // Report layout: one flag character, then for each datagram a 4-byte length in host byte order
  // and its bytes. The lengths are needed because a pipe keeps no message boundaries.
  std::string report(1, sinkBeforeSocket ? '1' : '0');
  for (int i = 0; i < 2; ++i) {
    // A local datagram is queued by the time the send returns.
    char buffer[65536];
    const ssize_t size = recv(journal, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (size < 0) fail(16);
    const auto length = static_cast<std::uint32_t>(size);
    report.append(reinterpret_cast<const char*>(&length), sizeof(length));
    report.append(buffer, static_cast<std::size_t>(size));
  }
  if (write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) fail(17);
  _exit(0);
}

CapturedRecords captureRecords() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    captureInChild(fds[1]);
  }
  // Without this the parent itself would hold the pipe open for writing, and the read loop would
  // never see its end.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  // Drains the pipe before waiting for the child. The other way round, a report larger than the
  // pipe's buffer would block the child in write and the parent in waitpid.
  for (ssize_t size; (size = read(fds[0], buffer, sizeof(buffer))) > 0;) report.append(buffer, static_cast<std::size_t>(size));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  CapturedRecords records;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNamespaceRefused) {
    records.namespaceRefused = true;
    return records;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (report.empty()) return records;
  records.sinkBeforeSocket = report[0] == '1';
  // Starts after the flag. A first datagram of 200 bytes has its length at 1 and its bytes at 5,
  // and the next length is at 205.
  for (std::size_t at = 1; at + 4 <= report.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, report.data() + at, sizeof(length));
    records.datagrams.push_back(report.substr(at + 4, length));
    at += 4 + length;
  }
  return records;
}

// The journal's native datagram: "KEY=value\n" fields, or "KEY\n", a 64-bit
// little-endian length and the value, then "\n", for values with a line break.
std::map<std::string, std::string> journalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  for (std::size_t at = 0; at < datagram.size();) {
    const std::size_t end = datagram.find('\n', at);
    if (end == std::string::npos) break;
    const std::size_t equals = datagram.find('=', at);
    // An equals sign before the line break marks the short form. The split is at the first one, so
    // a value may contain more of them.
    if (equals != std::string::npos && equals < end) {
      fields[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, end - equals - 1);
      at = end + 1;
      continue;
    }
    std::uint64_t length = 0;
    if (end + 1 + sizeof(length) > datagram.size()) break;
    for (std::size_t i = 0; i < sizeof(length); ++i) {
      // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
      // higher bits.
      length |= std::uint64_t{static_cast<unsigned char>(datagram[end + 1 + i])} << (8 * i);
    }
    fields[datagram.substr(at, end - at)] = datagram.substr(end + 1 + sizeof(length), length);
    // Skips the key's line break, the 8 length bytes, the value and its closing line break. For
    // MESSAGE at 0 with the 9 bytes of "two\nlines", end is 7 and the next field starts at 26.
    at = end + 1 + sizeof(length) + length + 1;
  }
  return fields;
}

TEST(JournalLogSink, SendsEachValueAsItsOwnJournalField) {
  TANDREL_REQUIRE_ROOT_FOR("a private mount namespace");
  const CapturedRecords records = captureRecords();
  if (records.namespaceRefused) GTEST_SKIP() << "needs a private mount namespace (unshare or mount refused)";
  EXPECT_FALSE(records.sinkBeforeSocket);
  ASSERT_EQ(records.datagrams.size(), 2u);
  const std::map<std::string, std::string> first = {
      {"MESSAGE", "Secure connection failed: %s %n"},
      {"PRIORITY", "3"},
      {"SYSLOG_IDENTIFIER", "com.quillfen.tandrel.companion"},
      {"TANDREL_SUBSYSTEM", "com.quillfen.tandrel.companion"},
      {"TANDREL_CATEGORY", "listener"},
  };
  const auto fields = journalFields(records.datagrams[0]);
  // Looks up the expected fields only, so the sink may send further ones without failing the test.
  for (const auto& [key, value] : first) {
    SCOPED_TRACE(key);
    ASSERT_EQ(fields.count(key), 1u);
    EXPECT_EQ(fields.at(key), value);
  }
  auto second = journalFields(records.datagrams[1]);
  EXPECT_EQ(second["MESSAGE"], "two\nlines");
  EXPECT_EQ(second["PRIORITY"], "2");
  EXPECT_EQ(second["TANDREL_CATEGORY"], "secure-runtime");
}

TEST(JournalLogSink, RecordCarriesSubsystemCategoryAndPriority) {
  if (!hasJournal()) GTEST_SKIP() << "needs a running systemd journal";
  TANDREL_REQUIRE_TOOL("journalctl");
  auto sink = makeJournalLogSink();
  ASSERT_NE(sink, nullptr);
  // A random marker keeps records of earlier runs from satisfying the search.
  std::string marker = "journal-test-" + base::Uuid::random().text();
  sink->write(base::LogLevel::error, "listener", marker + " %s %n");

  std::string output;
  // The journal takes in records asynchronously, so the query is repeated, with up to 50 pauses of
  // 0.1 seconds, about 5 seconds of waiting in total.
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
