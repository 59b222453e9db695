/*
 * Changes application-wide Qt state and one static spinner switch, so a single call serves every
 * fixture but needs a live QApplication.
 */
#include "shell/gallery/reproducible_look.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "ui/companion_status_indicator.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

void applyReproducibleLook(CompanionAppearance appearance) {
  // Fusion already in use is kept, whatever its name's letter case.
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
    QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(CompanionTheme::palette(appearance));
  QApplication::setFont(CompanionTheme::font(CompanionTextStyle::body));
  CompanionStatusIndicator::setSpinnersFrozen(true);
}

}  // namespace tandrel::ui
