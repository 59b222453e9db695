/*
 * Shows a countdown line that rereads the clock when its text is due to change. Each refresh
 * replaces the text if it differs and, while visible, arms a single-shot timer; showing starts
 * that chain and hiding ends it. New text goes through holdSize(), which rebuilds the cached
 * width, time range and shaped parts when the form or font changes. Painting uses that cache while
 * it matches, and otherwise falls back to the base label's drawing.
 */
#include "ui/pairing_qr_expiry.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHideEvent>
#include <QImage>
#include <QPainter>
#include <QShowEvent>

#include <algorithm>

#include "ui/companion_theme.h"
#include "ui/core/pairing_qr_texts.h"

namespace tandrel::ui {
namespace {

// Caps each wait, so a clock set forward or back shows up within about a second.
constexpr std::chrono::milliseconds kLongestWait{1000};

// The whole seconds shown drop by one when the time left passes the next
// whole second below it. Past expiry the line stays at 0:00 unless the
// clock is set back, which a wait of one second still notices.
std::chrono::milliseconds untilTextChanges(PairingQRExpiry::TimePoint expiresAt, PairingQRExpiry::TimePoint now) {
  using namespace std::chrono;
  const auto left = expiresAt - now;
  if (left < seconds(1)) return kLongestWait;
  const auto intoSecond = left - floor<seconds>(left);
  // Rounded up so the wait does not end short of the boundary: with 61.2503 s left, the 0.2503 s
  // become 251 ms, after which 60.9993 s remain.
  const auto wait = ceil<milliseconds>(intoSecond);
  // On an exact second the remainder is 0, and a zero timer would fire at once; the full second is
  // used instead.
  return wait > milliseconds(0) && wait <= kLongestWait ? wait : kLongestWait;
}

// Keeps the length, so positions found in the result hold for the original line too.
QString withDigits(QString line, QChar digit) {
  for (QChar& c : line)
    if (c.isDigit()) c = digit;
  return line;
}

}  // namespace

PairingQRExpiry::PairingQRExpiry(TimePoint expiresAt, Now now, QWidget* parent)
    : CompanionTextLabel({}, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                         CompanionTextLabel::Lines::elideRight, parent),
      expiresAt_(expiresAt),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {
  timer_.setSingleShot(true);
  // A coarse timer may fire up to 5 % early, before the text has changed.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
  // Sets the text and fixed size before any layout asks; the timer stays off because the widget is
  // not visible yet.
  refresh();
}

void PairingQRExpiry::setExpiresAt(TimePoint expiresAt) {
  expiresAt_ = expiresAt;
  refresh();
}

QString PairingQRExpiry::text(TimePoint at) const {
  return QString::fromStdString(pairingQRExpiryText(expiresAt_, at));
}

void PairingQRExpiry::refresh() {
  const TimePoint now = now_();
  const QString line = text(now);
  if (line != text()) {
    // The text must be set first, since holdSize() derives the form from it.
    setText(line);
    holdSize();
  }
  // Uses the same reading as the text, so the wait fits what is shown.
  if (isVisible()) scheduleAfter(now);
}

std::optional<std::chrono::milliseconds> PairingQRExpiry::nextRefresh() const {
  if (!timer_.isActive()) return std::nullopt;
  return std::chrono::milliseconds(timer_.interval());
}

void PairingQRExpiry::setOnCardFill(bool onCardFill) {
  onCardFill_ = onCardFill;
  // Qt no longer paints what lies behind an opaque widget, so both paths of paintEvent() must fill
  // the whole rectangle first.
  setAttribute(Qt::WA_OpaquePaintEvent, onCardFill);
  update();
}

// Cached by its two input colours, so a palette or theme change is picked up at the next paint.
// The single pixel takes the window colour, then the fill over it: black at alpha 51 over white
// gives 204 in each channel.
QColor PairingQRExpiry::cardBackdrop() {
  const QRgb window = this->window()->palette().color(QPalette::Window).rgba();
  const QRgb fill = CompanionTheme::color(CompanionThemeColor::cardFill, *this).rgba();
  if (!backdrop_ || backdrop_->window != window || backdrop_->fill != fill) {
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(QColor::fromRgba(window));
    QPainter painter(&pixel);
    painter.fillRect(pixel.rect(), QColor::fromRgba(fill));
    painter.end();
    backdrop_ = Backdrop{window, fill, pixel.pixelColor(0, 0)};
  }
  return backdrop_->shown;
}

void PairingQRExpiry::holdSize() {
  // Going from 10:00 to 9:59 changes the form from 00:00 to 0:00 and so measures again; 9:59 to
  // 9:58 does not.
  QString form = withDigits(text(), u'0');
  if (held_ && held_->form == form && held_->font == font()) return;
  held_.emplace(std::move(form), font());
  // One digit throughout, each in turn: at least as wide as any mix of
  // digits, kerning between equal digits included.
  const QFontMetrics metrics = fontMetrics();
  for (char16_t digit = u'0'; digit <= u'9'; ++digit)
    held_->width = std::max(held_->width, metrics.horizontalAdvance(withDigits(held_->form, digit)));
  // Every digit is 0 by now, so the first and last 0 bound the time: "Expires in 0:00" gives start
  // 11 and length 4. Without digits both stay 0, and paintEvent() draws the line as one part.
  const qsizetype first = held_->form.indexOf(u'0');
  const qsizetype last = held_->form.lastIndexOf(u'0');
  if (first >= 0) {
    held_->timeStart = first;
    held_->timeLength = last - first + 1;
  }
  const QMargins margins = contentsMargins();
  setFixedSize(held_->width + margins.left() + margins.right(), CompanionTextLabel::sizeHint().height());
}

// Equal forms also mean equal lengths, which keeps the held time range valid for indexing the
// current text.
bool PairingQRExpiry::showsHeldForm() const {
  return held_ && held_->font == font() && contentsRect().width() >= held_->width &&
         held_->form == withDigits(text(), u'0');
}

// Needs `held_` to be set, which paintEvent() checks first. The reference survives later
// insertions into the map, but not a reset of `held_`.
const PairingQRExpiry::Part& PairingQRExpiry::part(const QString& text) {
  auto found = held_->parts.find(text);
  if (found == held_->parts.end()) {
    QStaticText shaped(text);
    shaped.setTextFormat(Qt::PlainText);
    shaped.prepare(QTransform(), held_->font);
    const qreal advance = QFontMetricsF(held_->font).horizontalAdvance(text);
    found = held_->parts.emplace(text, Part{std::move(shaped), advance}).first;
  }
  return found->second;
}

// The words before the time, each character of the time and the words
// after it, side by side where the label's own drawing puts one line: at
// the left, centred by the line's height.
void PairingQRExpiry::paintEvent(QPaintEvent* event) {
  if (!showsHeldForm() || hasSelectedText()) {
    // This temporary painter ends with the statement, before the base class opens its own on the
    // same widget.
    if (onCardFill_) QPainter(this).fillRect(rect(), cardBackdrop());
    CompanionTextLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  if (onCardFill_) painter.fillRect(rect(), cardBackdrop());
  painter.setFont(font());
  painter.setPen(CompanionTheme::color(colorToken(), *this));
  const QRectF area = contentsRect();
  QPointF at(area.left(), area.top() + (area.height() - QFontMetricsF(font()).height()) / 2);
  const auto draw = [&](const QString& text) {
    if (text.isEmpty()) return;
    const Part& shaped = part(text);
    painter.drawStaticText(at, shaped.shaped);
    at.rx() += shaped.advance;
  };
  const QString line = text();
  draw(line.left(held_->timeStart));
  for (qsizetype index = held_->timeStart; index < held_->timeStart + held_->timeLength; ++index)
    draw(QString(line[index]));
  draw(line.mid(held_->timeStart + held_->timeLength));
}

// Starting a running timer restarts it, so extra refreshes never queue up.
void PairingQRExpiry::scheduleAfter(TimePoint now) { timer_.start(untilTextChanges(expiresAt_, now)); }

void PairingQRExpiry::showEvent(QShowEvent* event) {
  CompanionTextLabel::showEvent(event);
  // Qt marks the widget visible before this event, so the refresh also arms the timer.
  refresh();
}

void PairingQRExpiry::hideEvent(QHideEvent* event) {
  CompanionTextLabel::hideEvent(event);
  timer_.stop();
}

void PairingQRExpiry::changeEvent(QEvent* event) {
  CompanionTextLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    // Dropped first, because after a style change form and font may compare equal and holdSize()
    // would keep the old measurements.
    held_.reset();
    holdSize();
  }
}

}  // namespace tandrel::ui
