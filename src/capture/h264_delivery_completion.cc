/*
 * The first finish(), explicit or from the destructor, swaps the completion out under the mutex
 * and runs it after unlocking.
 */
#include "capture/h264_delivery_completion.h"

namespace tandrel::capture {

H264DeliveryCompletion::~H264DeliveryCompletion() { finish(); }

void H264DeliveryCompletion::finish() {
  std::function<void()> completion;
  {
    std::lock_guard lock(mutex_);
    if (didFinish_) return;
    didFinish_ = true;
    completion.swap(completion_);
  }
  if (completion) completion();
}

}  // namespace tandrel::capture
