#pragma once

#include <QImage>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

class UrlOpener;

// A link with every part at its longest: the pairing QR fixtures' default.
inline constexpr const char* kGalleryPairingLink =
    "tandrel://pair?host=fd7a:115c:a1e0:ab12:4843:cd96:6258:b240&port=65535&code=987654"
    "&name=Anna%E2%80%99s%20MacBook%20Pro%20%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6"
    "%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6%C3%B6"
    "&fp=0A:1B:2C:3D:4E:5F:60:71:82:93";

// The licence texts of this build tree.
std::filesystem::path builtLicensesFolder();

// What a fixture's widgets call and show.
struct GalleryContext {
  UrlOpener* opener = nullptr;          // links; must outlive the fixture
  std::function<void()> onButton;       // notice buttons and action rows
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  QImage qrImage;                       // the pairing QR code to show
  std::string qrLink = kGalleryPairingLink;  // what the window fixtures' QR codes encode
  std::filesystem::path licensesFolder = builtLicensesFolder();  // the licences sheet's texts
};

// One sheet of kit pieces, each with an objectName ("kit.action.disabled")
// so tests find it and compare its pixels.
struct GalleryFixture {
  std::string name;
  std::string description;
  std::function<std::unique_ptr<QWidget>(const GalleryContext&)> build;
};

const std::vector<GalleryFixture>& galleryFixtures();
const GalleryFixture* findGalleryFixture(const std::string& name);

}  // namespace tandrel::ui
