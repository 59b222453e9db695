/*
 * Maps the text styles to concrete fonts in one table, so a size or weight is changed here and not
 * in the widgets.
 */
#include "ui/core/companion_text_style.h"

namespace tandrel::ui {

FontDescription fontDescription(CompanionTextStyle style) {
  switch (style) {
    case CompanionTextStyle::title: return {kProportionalFamily, 17, FontWeight::bold};
    // Same family and size as body; the weight alone sets a headline apart.
    case CompanionTextStyle::headline: return {kProportionalFamily, 13, FontWeight::bold};
    case CompanionTextStyle::body: return {kProportionalFamily, 13, FontWeight::regular};
    case CompanionTextStyle::subheadline: return {kProportionalFamily, 11, FontWeight::regular};
    case CompanionTextStyle::subheadlineEmphasized: return {kProportionalFamily, 11, FontWeight::semibold};
    case CompanionTextStyle::caption: return {kProportionalFamily, 10, FontWeight::regular};
    case CompanionTextStyle::captionMonospaced: return {kMonospacedFamily, 10, FontWeight::regular};
    case CompanionTextStyle::code: return {kMonospacedFamily, 25, FontWeight::bold};
    case CompanionTextStyle::largeCode: return {kMonospacedFamily, 36, FontWeight::bold};
  }
  // Repeats the body font, so a value outside the enum still gets readable text.
  return {kProportionalFamily, 13, FontWeight::regular};
}

}  // namespace tandrel::ui
