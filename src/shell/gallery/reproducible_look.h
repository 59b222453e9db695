#pragma once

#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

// The look every fixture is drawn in, the same on every machine: the Fusion
// style, the appearance's fixed palette, DejaVu Sans at 13 px and frozen
// spinners. Set QT_SCALE_FACTOR=1 before the application exists.
void applyReproducibleLook(CompanionAppearance appearance);

}  // namespace tandrel::ui
