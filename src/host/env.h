#pragma once
// Reading the few environment variables the host looks at.

#include <functional>
#include <string>

namespace torvex::host {

struct EnvValue {
  enum class State { unset, not_unicode, set };
  State state = State::unset;
  std::string value;  // UTF-8 when state is set; the raw bytes when not_unicode

  bool is_set() const { return state == State::set; }
};

// The process environment's value of `name`.
EnvValue read_env(const char* name);

// How the start-up code looks up a variable; tests hand in their own.
using EnvLookup = std::function<EnvValue(const char*)>;

}  // namespace torvex::host
