#pragma once

#include <memory>

#include "runtime/companion_unicode_text.h"

namespace tandrel::platform {

// Normalisation and grapheme clusters from ICU (root locale rules).
std::shared_ptr<runtime::CompanionUnicodeText> makeIcuUnicodeText();

}  // namespace tandrel::platform
