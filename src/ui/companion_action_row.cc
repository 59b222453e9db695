/*
 * Paints a whole-row button by hand and runs a stored callback when it is clicked. The constructor
 * sets up text, font and focus, then hands the symbol to the same setter later changes use;
 * painting takes the pressed and enabled states from the button base and the colour from the
 * theme. The size hints and the painting share the column and spacing constants, so those must
 * change together.
 */
#include "ui/companion_action_row.h"

#include <QPainter>

#include "ui/companion_row_layout.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_symbols.h"
#include "ui/companion_theme.h"
#include "ui/core/companion_row_decisions.h"

namespace tandrel::ui {
namespace {

constexpr int kColumnWidth = 17;
constexpr int kSpacing = 8;
constexpr int kVerticalPadding = 12;

}  // namespace

CompanionActionRow::CompanionActionRow(std::string symbol, const QString& title, std::function<void()> action,
                                       QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(title);
  setAccessibleName(title);
  setFont(CompanionTheme::font(CompanionTextStyle::body));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  setSymbol(std::move(symbol));
  // The callback is looked up at click time, so setAction takes effect without reconnecting, and
  // an empty one makes the click do nothing.
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void CompanionActionRow::setSymbol(std::string symbol) {
  symbol_ = std::move(symbol);
  // The argument has been moved from by now, so the property is filled from the member.
  setProperty("symbolName", QString::fromStdString(symbol_));
  update();
}

QSize CompanionActionRow::sizeHint() const {
  const int textHeight = std::max(16, fontMetrics().height());
  const int height = std::max(kRowMinimumHeight, std::max(textHeight, kRowSymbolFrameHeight) + 2 * kVerticalPadding);
  return {kColumnWidth + kSpacing + fontMetrics().horizontalAdvance(text()), height};
}

// Narrow layouts may squeeze the title away down to the symbol column, but the height never
// shrinks.
QSize CompanionActionRow::minimumSizeHint() const { return {kColumnWidth, sizeHint().height()}; }

void CompanionActionRow::paintEvent(QPaintEvent*) {
  const auto style = CompanionActionRowButtonStyle::tintedLabel(isEnabled(), isDown());
  const QColor color = CompanionTheme::color(style.color, *this);
  QPainter painter(this);
  painter.setOpacity(style.opacity);
  const QSize symbolSize(kRowSymbolSize, kRowSymbolSize);
  const QPixmap pixmap = companionSymbolPixmap(symbol_, symbolSize, color, devicePixelRatioF());
  painter.drawPixmap(QPoint((kColumnWidth - symbolSize.width()) / 2, (height() - symbolSize.height()) / 2), pixmap);
  painter.setPen(color);
  painter.setFont(font());
  // The title starts at 17 + 8 = 25, so a row 200 wide leaves it 175 before it is elided.
  const QRect textRect(kColumnWidth + kSpacing, 0, width() - kColumnWidth - kSpacing, height());
  painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
  if (hasFocus()) {
    // Full opacity again, so the focus frame does not fade with a pressed label. The rectangle is
    // one less each way because a 1 wide outline would otherwise fall outside the right and bottom
    // edges.
    painter.setOpacity(1);
    painter.setPen(QPen(CompanionTheme::color(CompanionThemeColor::accent, *this), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

}  // namespace tandrel::ui
