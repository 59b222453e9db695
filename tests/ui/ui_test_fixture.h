#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>
#include <string>

#include "fakes/ui/fake_url_opener.h"
#include "qt_test_application.h"
#include "shell/gallery/gallery_fixtures.h"
#include "shell/gallery/reproducible_look.h"
#include "ui/core/companion_theme_colors.h"

namespace tandrel::testing {

// Every kit test draws in the reproducible look on the shared Xvfb, light
// unless it says otherwise, and leaves the light look behind.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    ui::applyReproducibleLook(ui::CompanionAppearance::light);
  }
  void TearDown() override { ui::applyReproducibleLook(ui::CompanionAppearance::light); }

  const std::string& display() const { return QtTestApplication::shared().xvfb()->displayName(); }

  // A gallery sheet whose links go to `opener_`.
  std::unique_ptr<QWidget> buildFixture(const std::string& name, ui::GalleryContext context = {}) {
    context.opener = &opener_;
    return ui::findGalleryFixture(name)->build(context);
  }

  FakeUrlOpener opener_;
};

}  // namespace tandrel::testing
