#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace tandrel::ui {

// The app's icon ("AppIcon" among our resources, else the application's
// window icon) filling a rounded square of 32 (radius 8) or 44 (radius 12)
// with a 1 px separator border inside its edge. Decorative.
class CompanionAppIcon : public QWidget {
 public:
  enum class Size { regular, large };
  explicit CompanionAppIcon(Size size, QWidget* parent = nullptr);
  Size iconSize() const { return size_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Size size_;
};

// The icon in its rounded square of `side` with corner `radius` and a 1 px
// border in `border`, drawn once per side, ratio and border colour: a
// repaint only copies it.
QPixmap companionAppIconPixmap(int side, qreal radius, qreal devicePixelRatio, const QColor& border);

}  // namespace tandrel::ui
