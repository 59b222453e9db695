// `cmake --install` into a scratch prefix, as a user or a package build
// runs it: the launcher entry names the installed program, the icon sits in
// the hicolor theme at every size and the AppStream metadata is there, each
// accepted by the desktop's own validators.

#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <string>

#include "support/desktop_entry_file.h"
#include "support/scratch_install.h"
#include "support/test_environment.h"
#include "ui_rig/accessible_elements.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// Installs the build tree under three different prefixes and checks what lands there, from the
// validators' exit codes down to file contents. A case pairs the prefix given to the install with
// an optional staging folder and the Exec value the entry must carry; root is worked out from the
// first two, and the paths checked on disk hang off it. A failed install ends the test, while the
// later checks are expectations, so one run can report several mismatches.
constexpr const char* kId = "com.quillfen.tandrel.companion";

TEST(DesktopInstallTest, TheEntryIconsAndMetadataAreInstalledWhereThePrefixSaysAndValidate) {
  TANDREL_REQUIRE_TOOL("desktop-file-validate");
  TANDREL_REQUIRE_TOOL("appstreamcli");
  TempDir temp;
  struct Case {
    const char* description;
    fs::path prefix;
    fs::path destdir;  // empty: none
    std::string exec;
  };
  const fs::path plain = temp.path() / "prefix";
  const fs::path spaced = temp.path() / "a prefix";
  // Exec follows the prefix and not the staging folder: the third case puts the program under
  // stage/usr/bin but expects /usr/bin/tandrel-companion. A path with a space has to stand in
  // double quotes, since spaces separate arguments in an Exec value.
  const Case cases[] = {
      {"a user's prefix", plain, {}, (plain / "bin/tandrel-companion").string()},
      {"a prefix with a space, quoted", spaced, {}, "\"" + (spaced / "bin/tandrel-companion").string() + "\""},
      {"a package's staging folder", "/usr", temp.path() / "stage", "/usr/bin/tandrel-companion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const ScratchInstall install = installBuildTree(c.prefix, c.destdir);
    ASSERT_TRUE(install.ok) << install.output;
    // relative_path() drops the leading slash, so /usr under stage becomes stage/usr. Joining the
    // absolute path directly would discard the left side and point at the machine's own /usr.
    const fs::path root = c.destdir.empty() ? c.prefix : c.destdir / c.prefix.relative_path();
    const fs::path share = root / "share";

    const fs::path entry = share / "applications" / (std::string(kId) + ".desktop");
    std::string output;
    EXPECT_EQ(runShell("desktop-file-validate " + shellQuoted(entry.string()) + " 2>&1", &output), 0)
        << output << readFile(entry);
    const auto keys = desktopEntryKeys(entry);
    EXPECT_EQ(keys.count("Exec") ? keys.at("Exec") : "", c.exec) << "the installed program, no arguments";
    EXPECT_TRUE(fs::exists(root / "bin/tandrel-companion"));
    const std::pair<const char*, const char*> expected[] = {
        {"Name", "Tandrel Companion"}, {"Icon", kId}, {"Terminal", "false"}, {"StartupNotify", "false"},
        {"StartupWMClass", kCompanionApplicationName}, {"Type", "Application"}};
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(keys.count(key) ? keys.at(key) : "(none)", value) << key;
    }
    // A missing Categories key and a list without RemoteAccess both come out as npos, so either
    // one fails here.
    EXPECT_NE(keys.count("Categories") ? keys.at("Categories").find("RemoteAccess") : std::string::npos,
              std::string::npos);

    const fs::path hicolor = share / "icons/hicolor";
    EXPECT_EQ(readFile(hicolor / "scalable/apps" / (std::string(kId) + ".svg")),
              readFile(sourceDir() / "resources/AppIcon.svg"));
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
      const std::string size = std::to_string(side) + "x" + std::to_string(side);
      // An icon that is missing or can't be decoded loads as a null image of size 0x0, so the size
      // check covers that case too.
      const QImage icon(QString::fromStdString((hicolor / size / "apps" / (std::string(kId) + ".png")).string()));
      EXPECT_EQ(icon.size(), QSize(side, side)) << size;
    }
    EXPECT_FALSE(fs::exists(share / "tandrel-companion/icons")) << "the hicolor theme replaces the private copy";

    const fs::path metainfo = share / "metainfo" / (std::string(kId) + ".metainfo.xml");
    EXPECT_EQ(runShell("appstreamcli validate --pedantic --no-net " + shellQuoted(metainfo.string()) + " 2>&1",
                       &output),
              0)
        << output;
    // The owner has granted no licence for the project's own files yet.
    EXPECT_EQ(readFile(metainfo).find("project_license"), std::string::npos);
  }
}

}  // namespace
}  // namespace tandrel::testing
