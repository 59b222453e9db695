#pragma once

#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace tandrel::ui {

class CompanionCardFrame;
class CompanionTextLabel;

// A titled card: an optional header, the rows on a rounded card, and an
// optional note below that wraps onto as many lines as it needs (its height
// follows its width).
class CompanionGroup : public QWidget {
 public:
  CompanionGroup(const std::optional<QString>& title, const std::optional<QString>& note, QWidget* parent = nullptr);

  // Rows stack from the top with no spacing; put a CompanionGroupDivider
  // between rows that need one.
  void addRow(QWidget* row);
  void setTitle(const std::optional<QString>& title);
  void setNote(const std::optional<QString>& note);

  CompanionTextLabel& titleLabel() const { return *title_; }
  CompanionTextLabel& noteLabel() const { return *note_; }
  CompanionCardFrame& card() const { return *card_; }

 private:
  CompanionTextLabel* title_;
  CompanionCardFrame* card_;
  QVBoxLayout* rows_;
  CompanionTextLabel* note_;
};

}  // namespace tandrel::ui
