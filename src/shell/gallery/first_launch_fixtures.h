#pragma once

#include <memory>

#include <QWidget>

#include "shell/gallery/gallery_fixtures.h"

namespace tandrel::ui {

// The first-launch window's content, 560 wide, in the states a review needs.
std::unique_ptr<QWidget> firstLaunchBothRequired(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchAccessibilityPending(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchWayland(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchCodeHidden(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchCode(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchQR(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchTailscaleRequired(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchRestarting(const GalleryContext& context);
std::unique_ptr<QWidget> firstLaunchPairingError(const GalleryContext& context);

// The pairing QR window with the gallery's link, its code and expiry line.
std::unique_ptr<QWidget> pairingQRWindow(const GalleryContext& context);

}  // namespace tandrel::ui
