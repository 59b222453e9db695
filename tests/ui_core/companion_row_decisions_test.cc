/*
 * Checks small presentation rules as pure functions: which symbol a device name gets, what ends a
 * permission row, how an action label is tinted, and which colours and fonts the theme hands out.
 * No widget or display is involved; inputs go in and values are compared. The colour and font
 * tests compare whole structs, so a change in one component fails the line.
 */
#include "ui/core/companion_row_decisions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ui/core/companion_text_style.h"
#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {
namespace {

TEST(CompanionRowDecisionsTest, DeviceSymbolIsIphoneOnlyForNamesWithIphoneInAnyCase) {
  // The match is a contiguous "iphone" anywhere in the name, ignoring case. "Phone" lacks the i
  // and "i-Phone" is broken by the hyphen, so both fall to "ipad", as does the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"My iPhone", "iphone"}, {"IPHONE", "iphone"}, {"iphone", "iphone"}, {"Anna\xE2\x80\x99s iPhone 15", "iphone"},
      {"iPad Pro", "ipad"},    {"Phone", "ipad"},    {"", "ipad"},         {"i-Phone", "ipad"},
  };
  for (const auto& [name, symbol] : cases) {
    // Names the row in a failure message, since the rows share one EXPECT line.
    SCOPED_TRACE(name);
    EXPECT_EQ(deviceRowSymbolName(name), symbol);
  }
}

TEST(CompanionRowDecisionsTest, GrantedPermissionShowsNoButtonWhateverItsProminence) {
  // Runs both prominences through both permission states: a granted row must drop the flag, while
  // a row that still needs permission must hand it on unchanged.
  for (const bool prominent : {false, true}) {
    SCOPED_TRACE(prominent);
    const PermissionRowTrailing granted = permissionRowTrailing("Screen Recording", true, prominent);
    EXPECT_EQ(granted.kind, PermissionRowTrailing::Kind::grantedValue);
    EXPECT_EQ(granted.text, "Granted");
    EXPECT_FALSE(granted.prominent);
    const PermissionRowTrailing required = permissionRowTrailing("Screen Recording", false, prominent);
    EXPECT_EQ(required.kind, PermissionRowTrailing::Kind::allowButton);
    EXPECT_EQ(required.text, "Allow\xE2\x80\xA6");
    // The visible text is the same for whatever permission is asked, so the accessible name has to
    // carry the permission's name.
    EXPECT_EQ(required.accessibleName, "Allow Screen Recording");
    EXPECT_EQ(required.prominent, prominent);
  }
}

TEST(CompanionRowDecisionsTest, ActionRowLabelIsAccentWhileEnabledDimmedWhilePressedFaintWhileDisabled) {
  using Style = CompanionActionRowButtonStyle;
  using Label = Style::TintedLabel;
  EXPECT_EQ(Style::tintedLabel(true, false), (Label{CompanionThemeColor::accent, 1.0}));
  EXPECT_EQ(Style::tintedLabel(true, true), (Label{CompanionThemeColor::accent, 0.75}));
  EXPECT_EQ(Style::tintedLabel(false, false), (Label{CompanionThemeColor::tertiaryText, 1.0}));
  // Disabled wins over pressed: the label keeps the faint colour at full opacity instead of taking
  // the 0.75 of the pressed state.
  EXPECT_EQ(Style::tintedLabel(false, true), (Label{CompanionThemeColor::tertiaryText, 1.0}));
}

TEST(CompanionThemeColorsTest, AccentHasTheTwoAppearanceValuesAndTintIsFixed) {
  EXPECT_EQ(companionThemeColor(CompanionThemeColor::accent, CompanionAppearance::light), (Rgba{63, 95, 230, 255}));
  EXPECT_EQ(companionThemeColor(CompanionThemeColor::accent, CompanionAppearance::dark), (Rgba{108, 138, 251, 255}));
  // These two colours must not follow the appearance, so both appearances are held to the same
  // value.
  for (const auto appearance : {CompanionAppearance::light, CompanionAppearance::dark}) {
    EXPECT_EQ(companionThemeColor(CompanionThemeColor::tint, appearance), (Rgba{99, 130, 250, 255}));
    EXPECT_EQ(companionThemeColor(CompanionThemeColor::onAccent, appearance), (Rgba{255, 255, 255, 255}));
  }
}

TEST(CompanionThemeColorsTest, DarkOnlyForADarkBackground) {
  EXPECT_EQ(appearanceForBackgroundLightness(0.1), CompanionAppearance::dark);
  EXPECT_EQ(appearanceForBackgroundLightness(0.49), CompanionAppearance::dark);
  // The boundary itself is light: 0.49 is dark and 0.5 is not. NaN must also give light, which a
  // plain "less than 0.5 is dark" test does, as that comparison is false for NaN.
  EXPECT_EQ(appearanceForBackgroundLightness(0.5), CompanionAppearance::light);
  EXPECT_EQ(appearanceForBackgroundLightness(0.94), CompanionAppearance::light);
  EXPECT_EQ(appearanceForBackgroundLightness(std::nan("")), CompanionAppearance::light);
}

TEST(CompanionTextStyleTest, StylesMapToDejaVuAtPointSizesInPixels) {
  EXPECT_EQ(fontDescription(CompanionTextStyle::title), (FontDescription{"DejaVu Sans", 17, FontWeight::bold}));
  EXPECT_EQ(fontDescription(CompanionTextStyle::subheadlineEmphasized), (FontDescription{"DejaVu Sans", 11, FontWeight::semibold}));
  EXPECT_EQ(fontDescription(CompanionTextStyle::captionMonospaced), (FontDescription{"DejaVu Sans Mono", 10, FontWeight::regular}));
  EXPECT_EQ(fontDescription(CompanionTextStyle::code), (FontDescription{"DejaVu Sans Mono", 25, FontWeight::bold}));
  EXPECT_EQ(fontDescription(CompanionTextStyle::largeCode), (FontDescription{"DejaVu Sans Mono", 36, FontWeight::bold}));
}

}  // namespace
}  // namespace tandrel::ui
