#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/executor.h"
#include "base/executor_relay.h"
#include "network/secret_store.h"

namespace tandrel::network {

// Every call into the secret store, one at a time and in order, on a queue
// of its own: a locked keyring may prompt and wait for a person for as long
// as nobody answers, so no call may run on the main executor or on a pool
// other work needs. Each result is handed to the main executor; once the
// queue is destroyed, results still to come are dropped, so a call that
// returns during shutdown touches nothing that is gone.
class SecretStoreQueue {
 public:
  // `queue` and `main` must outlive this object; `queue` may go on running a
  // hung call after it.
  SecretStoreQueue(std::shared_ptr<SecretStore> store, base::Executor& queue, base::Executor& main);
  SecretStoreQueue(const SecretStoreQueue&) = delete;
  SecretStoreQueue& operator=(const SecretStoreQueue&) = delete;
  ~SecretStoreQueue();

  // Runs `call` with the store on the queue, then `done` with its result on
  // the main executor.
  template <class Result>
  void run(std::function<Result(const std::shared_ptr<SecretStore>& store)> call, std::function<void(Result)> done) {
    queue_.post([store = store_, relay = relay_, call = std::move(call), done = std::move(done)]() mutable {
      auto result = std::make_shared<Result>(call(store));
      relay->post([done = std::move(done), result] { done(std::move(*result)); });
    });
  }

 private:
  std::shared_ptr<SecretStore> store_;
  base::Executor& queue_;
  std::shared_ptr<base::ExecutorRelay> relay_;  // to the main executor
};

}  // namespace tandrel::network
