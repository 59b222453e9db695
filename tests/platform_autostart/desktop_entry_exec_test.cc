/*
 * Checks the two directions between a program's path and the Exec value of a desktop entry:
 * desktopEntryExecValue writes, desktopEntryExecProgram reads. The writer's output must read back
 * unchanged, and the reader must also cope with values written in other styles.
 */
#include "platform/autostart/desktop_entry_exec.h"

#include <gtest/gtest.h>

namespace tandrel::platform::autostart {
namespace {

TEST(DesktopEntryExecTest, ProgramsAreQuotedInTwoLevelsAndReadBack) {
  struct Case {
    const char* program;
    const char* value;  // as written in the file
  };
  // In a$HOME the quoting turns $ into \$, then the file's string escape doubles the backslash:
  // a\\$HOME. Blanks and ; or & need just the surrounding quotes.
  const Case cases[] = {
      {"/usr/bin/tandrel-companion", R"("/usr/bin/tandrel-companion")"},
      {"/opt/Tandrel Companion/tandrel-companion", R"("/opt/Tandrel Companion/tandrel-companion")"},
      {"/opt/a$HOME/x", R"("/opt/a\\$HOME/x")"},
      {"/opt/\"quoted\"/x", R"("/opt/\\"quoted\\"/x")"},
      {"/opt/`id`/x", R"("/opt/\\`id\\`/x")"},
      {"/opt/it's;&|<>*?#()~/x", R"("/opt/it's;&|<>*?#()~/x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(desktopEntryExecValue(c.program), std::string(c.value));
    EXPECT_EQ(desktopEntryExecProgram(c.value), std::string(c.program));
  }
}

TEST(DesktopEntryExecTest, PathsNoLauncherReadsBackAreRefused) {
  // The writer is stricter than the reader, which accepts %% and escaped backslashes in the next
  // test.
  for (const char* program : {"/opt/100%/x", "/opt/back\\slash/x", "/opt/new\nline/x", "/opt/tab\t/x", ""}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(desktopEntryExecValue(program), std::nullopt);
  }
}

TEST(DesktopEntryExecTest, ExecValuesOfOtherWriters) {
  struct Case {
    const char* value;
    std::optional<std::string> program;
  };
  // String escapes are undone before quoting: four backslashes become two, then one. Arguments are
  // dropped, and a value without a readable program gives nullopt.
  const Case cases[] = {
      {"/usr/bin/tool --flag %U", "/usr/bin/tool"},
      {"tool", "tool"},
      {R"(/opt/a\sb/tool)", "/opt/a"},  // an escaped blank still splits words
      {R"("/opt/100%%/tool" %f)", "/opt/100%/tool"},
      {R"("/opt/a\\\\b/tool")", "/opt/a\\b/tool"},
      {R"("/opt/unclosed)", std::nullopt},
      {R"(/opt/a\qb)", std::nullopt},
      {R"("/opt/\a")", std::nullopt},
      {"/opt/$x/tool", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(desktopEntryExecProgram(c.value), c.program);
  }
}

}  // namespace
}  // namespace tandrel::platform::autostart
