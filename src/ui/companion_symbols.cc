/*
 * Turns symbol names into tinted pixmaps made from SVG resources. companionSymbolPixmap asks the
 * application-wide QPixmapCache first and calls drawSymbol only on a miss; drawSymbol renders the
 * SVG and then recolours it. A name without a usable drawing gives a transparent pixmap, which is
 * cached like the others.
 */
#include "ui/companion_symbols.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace tandrel::ui {
namespace {

QString symbolPath(const std::string& name) { return ":/symbols/" + QString::fromStdString(name) + ".svg"; }

QPixmap drawSymbol(const std::string& name, QSize size, const QColor& color, qreal devicePixelRatio) {
  // `size` is in logical units: 16 by 16 at ratio 2 gets 32 by 32 real pixels, while the painter
  // below goes on working in 16 by 16.
  QPixmap pixmap(size * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  if (!hasCompanionSymbol(name)) return pixmap;
  QSvgRenderer renderer(symbolPath(name));
  if (!renderer.isValid()) return pixmap;
  QSizeF drawn = renderer.defaultSize();
  // A 24 by 12 drawing in a 16 by 16 size becomes 16 by 8 and is placed at (0, 4).
  drawn.scale(QSizeF(size), Qt::KeepAspectRatio);
  const QRectF target((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2, drawn.width(),
                      drawn.height());
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, target);
  // Keep the drawing's coverage, take the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
  return pixmap;
}

}  // namespace

bool hasCompanionSymbol(const std::string& name) { return !name.empty() && QFile::exists(symbolPath(name)); }

std::vector<std::string> companionSymbolNames() {
  std::vector<std::string> names;
  // The filter lets through only names ending in the four characters that chopped(4) removes.
  for (const QString& file : QDir(":/symbols").entryList({"*.svg"}, QDir::Files, QDir::Name))
    names.push_back(file.chopped(4).toStdString());
  return names;
}

// Every repaint of a row asks again: a window drawn whole (shown, or laid
// out again) parsed and rendered each of its symbols anew.
QPixmap companionSymbolPixmap(const std::string& name, QSize size, const QColor& color, qreal devicePixelRatio) {
  // The key has to name everything that changes the pixels. HexArgb includes alpha, so tints that
  // differ only in opacity get separate entries.
  const QString key = QStringLiteral("tandrel.symbol/%1/%2x%3/%4/%5")
                          .arg(QString::fromStdString(name))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(color.name(QColor::HexArgb))
                          .arg(devicePixelRatio);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QPixmap pixmap = drawSymbol(name, size, color, devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace tandrel::ui
