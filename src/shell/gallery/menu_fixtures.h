#pragma once

#include <memory>

#include <QWidget>

#include "shell/gallery/gallery_fixtures.h"

namespace tandrel::ui {

// The tray window's content in the states a review needs.
std::unique_ptr<QWidget> menuFirstStart(const GalleryContext& context);
std::unique_ptr<QWidget> menuWaitingForDevice(const GalleryContext& context);
std::unique_ptr<QWidget> menuNeedsAttention(const GalleryContext& context);
std::unique_ptr<QWidget> menuStreamingTest(const GalleryContext& context);
std::unique_ptr<QWidget> menuSevenDevices(const GalleryContext& context);

}  // namespace tandrel::ui
