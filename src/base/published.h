#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tandrel::base {

// Ends a subscription when destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// A value that tells its subscribers about every assignment. A new subscriber
// gets the current value at once. Used on one executor only.
template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    // Iterate a copy: an observer may unsubscribe itself or others.
    auto snapshot = *observers_;
    for (auto& [id, observer] : snapshot) {
      if (observers_->count(id) != 0) (*observer)(value_);
    }
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  // For a value a periodic pass sets again each time: tells the subscribers
  // only when it differs from the present one.
  void change(T value) {
    if (value_ == value) return;
    set(std::move(value));
  }

  // Observing does not change the value, so a read-only holder may subscribe.
  [[nodiscard]] Subscription subscribe(Observer observer) const {
    auto id = nextId_++;
    auto shared = std::make_shared<Observer>(std::move(observer));
    observers_->emplace(id, shared);
    (*shared)(value_);
    std::weak_ptr<std::map<int, std::shared_ptr<Observer>>> weak = observers_;
    return Subscription([weak, id] {
      if (auto observers = weak.lock()) observers->erase(id);
    });
  }

 private:
  T value_{};
  mutable int nextId_ = 0;
  std::shared_ptr<std::map<int, std::shared_ptr<Observer>>> observers_ =
      std::make_shared<std::map<int, std::shared_ptr<Observer>>>();
};

}  // namespace tandrel::base
