/*
 * Draws a status as a coloured dot or as an animated spinner. Tone, visibility and a flag shared
 * by the indicators together decide whether the timer runs, and updateAnimation is the one place
 * that weighs them. Each timer tick advances the phase, from which paintEvent works out how strong
 * each spoke is.
 */
#include "ui/companion_status_indicator.h"

#include <QPainter>

#include <cmath>
#include <numbers>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {
namespace {

constexpr int kSpokes = 8;
bool gSpinnersFrozen = false;

}  // namespace

const char* statusToneName(CompanionStatusTone tone) {
  switch (tone) {
    case CompanionStatusTone::success: return "success";
    case CompanionStatusTone::warning: return "warning";
    case CompanionStatusTone::off: return "off";
    case CompanionStatusTone::progress: return "progress";
  }
  // Reached only by a value outside the listed tones.
  return "";
}

CompanionStatusIndicator::CompanionStatusIndicator(CompanionStatusTone tone, QWidget* parent)
    : QWidget(parent), tone_(tone) {
  hideFromAccessibility(*this);
  // At 80 ms a step, 8 steps make a full turn in 640 ms.
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    phase_ = (phase_ + 1) % kSpokes;
    update();
  });
  setTone(tone);
}

void CompanionStatusIndicator::setSpinnersFrozen(bool frozen) { gSpinnersFrozen = frozen; }

void CompanionStatusIndicator::setTone(CompanionStatusTone tone) {
  tone_ = tone;
  setProperty("tone", statusToneName(tone));
  const int side = tone == CompanionStatusTone::progress ? 12 : 8;
  setFixedSize(side, side);
  updateAnimation();
  update();
}

// Visibility is part of the spin condition, so both events check it again: a spinner starts when
// shown and uses no ticks once hidden.
void CompanionStatusIndicator::showEvent(QShowEvent*) { updateAnimation(); }
void CompanionStatusIndicator::hideEvent(QHideEvent*) { updateAnimation(); }

void CompanionStatusIndicator::updateAnimation() {
  const bool spin = tone_ == CompanionStatusTone::progress && isVisible() && !gSpinnersFrozen;
  // start() on a running timer would begin its interval again, so a repeated call must leave it
  // alone.
  if (spin && !timer_.isActive()) timer_.start();
  if (!spin) {
    timer_.stop();
    // The next spin, or a still picture, begins at the first frame.
    phase_ = 0;
  }
}

void CompanionStatusIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  if (tone_ != CompanionStatusTone::progress) {
    const CompanionThemeColor token = tone_ == CompanionStatusTone::success   ? CompanionThemeColor::success
                                      : tone_ == CompanionStatusTone::warning ? CompanionThemeColor::warning
                                                                              : CompanionThemeColor::tertiaryText;
    painter.setBrush(CompanionTheme::color(token, *this));
    painter.drawEllipse(QRectF(rect()));
    return;
  }
  // Spokes fading behind the leading one.
  const QColor base = CompanionTheme::color(CompanionThemeColor::primaryText, *this);
  const QPointF centre = QRectF(rect()).center();
  for (int spoke = 0; spoke < kSpokes; ++spoke) {
    // Adding kSpokes keeps the left side of % from going negative: at phase 7, spoke 0 gives (0 -
    // 7 + 8) % 8 = 1. Ages run from 0 to 7, so the opacity factor runs from 1.0 down to 0.23.
    const int age = (spoke - phase_ + kSpokes) % kSpokes;
    QColor color = base;
    color.setAlphaF(base.alphaF() * (1.0 - 0.11 * age));
    const double angle = 2 * std::numbers::pi * spoke / kSpokes;
    // y grows downwards, so spoke 0 points straight up and higher numbers go clockwise; spoke 2,
    // at a quarter turn, points right.
    const QPointF direction(std::sin(angle), -std::cos(angle));
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
    // The round cap adds half the pen width, so a spoke ends 5.75 from the centre and fits the 12
    // x 12 frame, whose edge is 6 away.
    painter.drawLine(centre + direction * 2.5, centre + direction * 5.0);
  }
}

}  // namespace tandrel::ui
