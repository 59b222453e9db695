#pragma once

#include <functional>
#include <mutex>

namespace tandrel::capture {

// The `done` of one delivered frame: the completion runs at most once, from
// whichever thread finishes first, and runs when the object dies unfinished.
// Never let the last holder die under a lock the completion takes.
class H264DeliveryCompletion {
 public:
  explicit H264DeliveryCompletion(std::function<void()> completion)
      : completion_(std::move(completion)) {}
  H264DeliveryCompletion(const H264DeliveryCompletion&) = delete;
  H264DeliveryCompletion& operator=(const H264DeliveryCompletion&) = delete;
  ~H264DeliveryCompletion();

  void finish();

 private:
  std::mutex mutex_;
  bool didFinish_ = false;             // guarded by mutex_
  std::function<void()> completion_;   // taken out under mutex_, run outside
};

}  // namespace tandrel::capture
