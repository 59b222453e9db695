#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tandrel::testing {

// Sets an environment variable (none: unsets it) until the object dies, then
// restores what was there. Only while no other thread reads the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { set(previous_ ? previous_->c_str() : nullptr); }

  void set(const char* value) const { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace tandrel::testing
