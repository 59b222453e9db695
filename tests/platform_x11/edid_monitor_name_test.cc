/*
 * Builds EDID base blocks in memory and checks the monitor name read from them. The table varies
 * the text, the descriptor's tag and the block's length; whatever holds no usable name must give
 * an empty string.
 */
#include "platform/x11/edid_monitor_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::platform::x11 {
namespace {

// A base block: header, a detailed timing first (nonzero pixel clock), then
// a serial-number descriptor, then the given monitor-name text padded as
// monitors pad it.
base::Bytes edidBlock(const std::string& nameField, std::uint8_t nameTag = 0xFC) {
  base::Bytes block(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), block.begin());
  block[54] = 0x02;  // pixel clock
  block[55] = 0x3A;
  // Descriptors are 18 bytes long and start at 54, 72 and 90. The tag is at offset 3 and the 13
  // characters of text begin at offset 5.
  block[72 + 3] = 0xFF;  // serial number text
  for (std::size_t index = 0; index < 13; ++index) block[72 + 5 + index] = '7';
  block[90 + 3] = nameTag;
  for (std::size_t index = 0; index < 13; ++index) {
    // Text beyond 13 characters is cut; shorter text is filled up with spaces.
    block[90 + 5 + index] = index < nameField.size() ? static_cast<std::uint8_t>(nameField[index]) : ' ';
  }
  return block;
}

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  struct Case {
    const char* description;
    base::Bytes edid;
    std::string expected;
  };
  const Case cases[] = {
      {"terminated by a line feed and padded", edidBlock("DELL U2720Q\n"), "DELL U2720Q"},
      {"all 13 characters used", edidBlock("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"},
      {"leading spaces", edidBlock("  LG TV\n"), "LG TV"},
      {"bytes outside ASCII", edidBlock("Caf\xE9\n"), "Caf?"},
      {"no name descriptor", edidBlock("Not a name\n", 0xFE), ""},
      {"only spaces", edidBlock("\n"), ""},
      {"short block", base::Bytes(100, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(edidMonitorName(c.edid), c.expected);
  }
  auto broken = edidBlock("DELL\n");
  // Nothing but the header differs from a block that would give "DELL".
  broken[1] = 0;
  EXPECT_EQ(edidMonitorName(broken), "") << "no EDID header";
}

}  // namespace
}  // namespace tandrel::platform::x11
