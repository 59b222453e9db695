#pragma once

#include <QColor>
#include <QPixmap>
#include <QSize>

#include <string>
#include <vector>

namespace tandrel::ui {

// Our own drawings of the symbols the windows name ("iphone", "wifi",
// "checkmark.circle.fill", ...), one SVG each under :/symbols/. They are
// drawn in one colour and tinted here.
bool hasCompanionSymbol(const std::string& name);
std::vector<std::string> companionSymbolNames();

// The symbol fitted into `size` (keeping its proportions, centred) in
// `color`; an empty pixmap of that size for an unknown name.
QPixmap companionSymbolPixmap(const std::string& name, QSize size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace tandrel::ui
