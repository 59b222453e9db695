/*
 * Declares the reasons a curtain cannot go up and their wording.
 */
#pragma once

#include <string>

namespace tandrel::runtime {

enum class CompanionCurtainError { noPhysicalDisplay };

std::string description(CompanionCurtainError error);

}  // namespace tandrel::runtime
