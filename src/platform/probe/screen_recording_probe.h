#pragma once

#include <chrono>
#include <string>

namespace tandrel::platform::probe {

inline constexpr std::string_view kScreenRecordingProbeOption = "--screen-recording-probe";
// How long the probe may run before it counts as not granted.
inline constexpr std::chrono::milliseconds kScreenRecordingProbeBound{3000};

// Starts `executable` with the one argument "--screen-recording-probe",
// standard streams on /dev/null, no other descriptor, an empty signal mask
// and default signal dispositions, and waits at most `bound` for it. True when
// it exits with status 0; a launch error, another status, a signal or the
// bound passing give false (the child is then killed and reaped).
bool runScreenRecordingProbe(const std::string& executable,
                             std::chrono::milliseconds bound = kScreenRecordingProbeBound);

// The probe of this process's own executable (/proc/self/exe).
bool screenRecordingGrantedToNewProcess();

}  // namespace tandrel::platform::probe
