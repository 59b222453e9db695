/*
 * Chooses the values a start runs with, either the request's own or those of the adaptive tier it
 * allows.
 */
#include "runtime/companion_stream_profile.h"

#include "runtime/companion_adaptive_video_policy.h"

namespace tandrel::runtime {

CompanionStreamProfile streamProfile(const protocol::CompanionStreamRequest& request,
                                     const CompanionStreamConfiguration& configuration) {
  if (!request.usesServerVideoDefaults) {
    return {request.framesPerSecond, request.bitrate, request.maximumWidth, request.maximumHeight, false};
  }
  const auto tier = adaptiveVideoTier(request.maximumAdaptiveVideoTier.value_or(protocol::CompanionVideoTierCap::high));
  const auto profile = adaptiveVideoProfile(configuration, tier, request.maximumWidth, request.maximumHeight);
  // The closing true marks the profile adaptive, which is what makes startStream create a policy
  // for the session.
  return {profile.framesPerSecond, profile.bitrate, profile.maximumWidth, profile.maximumHeight, true};
}

}  // namespace tandrel::runtime
