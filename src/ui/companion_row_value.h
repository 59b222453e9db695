#pragma once

#include <QWidget>

#include <optional>

namespace tandrel::ui {

class CompanionRowSymbol;
class CompanionStatusIndicator;
class CompanionTextLabel;

// A row's trailing value: a green check (success) or a small spinner
// (progress) before dimmed text; one element for screen readers.
class CompanionRowValue : public QWidget {
 public:
  enum class Tone { success, progress };
  CompanionRowValue(const QString& text, std::optional<Tone> tone, QWidget* parent = nullptr);

  void set(const QString& text, std::optional<Tone> tone);
  std::optional<Tone> tone() const { return tone_; }
  CompanionTextLabel& textLabel() const { return *text_; }
  CompanionRowSymbol& check() const { return *check_; }
  CompanionStatusIndicator& spinner() const { return *spinner_; }

 private:
  std::optional<Tone> tone_;
  CompanionRowSymbol* check_;
  CompanionStatusIndicator* spinner_;
  CompanionTextLabel* text_;
};

}  // namespace tandrel::ui
