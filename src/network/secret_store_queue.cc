#include "network/secret_store_queue.h"

namespace tandrel::network {

SecretStoreQueue::SecretStoreQueue(std::shared_ptr<SecretStore> store, base::Executor& queue, base::Executor& main)
    : store_(std::move(store)), queue_(queue), relay_(std::make_shared<Relay>()) {
  relay_->main = &main;
}

SecretStoreQueue::~SecretStoreQueue() {
  std::lock_guard lock(relay_->mutex);
  relay_->main = nullptr;
}

void SecretStoreQueue::Relay::post(base::Executor::Work work) {
  std::lock_guard lock(mutex);
  if (main) main->post(std::move(work));
}

}  // namespace tandrel::network
