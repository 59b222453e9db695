#pragma once

#include <memory>

#include <QWidget>

#include "shell/gallery/gallery_fixtures.h"

namespace tandrel::ui {

// The settings window on each of its five tabs, over the real model and
// settings view on the inert machine with its fixed identity.
std::unique_ptr<QWidget> settingsGeneral(const GalleryContext& context);
std::unique_ptr<QWidget> settingsNetwork(const GalleryContext& context);
std::unique_ptr<QWidget> settingsPermissions(const GalleryContext& context);
// In a Wayland session: both required, each with what the session lacks.
std::unique_ptr<QWidget> settingsPermissionsWayland(const GalleryContext& context);
std::unique_ptr<QWidget> settingsVideo(const GalleryContext& context);
std::unique_ptr<QWidget> settingsSecurity(const GalleryContext& context);

// The licences sheet on its list, and on the attributions' text.
std::unique_ptr<QWidget> licensesList(const GalleryContext& context);
std::unique_ptr<QWidget> licensesDetail(const GalleryContext& context);

}  // namespace tandrel::ui
