/*
 * Hands back whatever the public field holds at the moment of the call, so a test can change
 * settings between reads.
 */
#pragma once

#include "runtime/companion_configuration_reader.h"

namespace tandrel::testing {

// Settings the test fixes.
class FakeConfigurationReader final : public runtime::CompanionConfigurationReader {
 public:
  runtime::CompanionStreamConfiguration streamConfiguration() const override { return configuration; }
  runtime::CompanionStreamConfiguration configuration;
};

}  // namespace tandrel::testing
