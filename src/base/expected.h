/*
 * Carries a result or an error as an ordinary return value. A failing function returns
 * unexpected(error), whose wrapper converts implicitly into the Expected the function declares; a
 * plain value converts the same way. Callers test the object before using either side, since the
 * accessors check it only by assert.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tandrel::base {

// The error side of an Expected, built with unexpected(error).
template <class E>
struct Unexpected {
  E error;
};

// Decaying the type makes a const or lvalue argument give a wrapper that owns a copy: a `const
// int` yields Unexpected<int>.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

// A value or the reason there is none; a stand-in for std::expected until
// C++23. Accessing the wrong side is a programming error.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Selecting the side by index rather than by type keeps this unambiguous when T and E are the
  // same type.
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& value() & {
    assert(hasValue());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(hasValue());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(hasValue());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!hasValue());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!hasValue());
    return std::get<1>(std::move(state_));
  }

  bool operator==(const Expected&) const = default;

 private:
  std::variant<T, E> state_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(std::move(error.error)), failed_(true) {}

  bool hasValue() const { return !failed_; }
  explicit operator bool() const { return hasValue(); }
  void value() const { assert(hasValue()); }

  const E& error() const& {
    assert(!hasValue());
    return error_;
  }
  E&& error() && {
    assert(!hasValue());
    return std::move(error_);
  }

  bool operator==(const Expected&) const = default;

 private:
  // Exists on success too, so E must be default-constructible here. Only `failed_` tells the
  // outcome, because a real error may equal E{}.
  E error_{};
  bool failed_ = false;
};

}  // namespace tandrel::base
