/*
 * Closes the relay on destruction; tasks still queued share ownership of it and the store, so they
 * can finish.
 */
#include "network/secret_store_queue.h"

namespace tandrel::network {

SecretStoreQueue::SecretStoreQueue(std::shared_ptr<SecretStore> store, base::Executor& queue, base::Executor& main)
    : store_(std::move(store)), queue_(queue), relay_(std::make_shared<base::ExecutorRelay>(main)) {}

SecretStoreQueue::~SecretStoreQueue() { relay_->close(); }

}  // namespace tandrel::network
