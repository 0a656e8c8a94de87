#include "host/host_name.h"

namespace torvex::host {

std::string settle_host_name(const std::optional<std::string>& name, const EnvLookup& env) {
  if (name) return *name;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    EnvValue value = env(var);
    if (value.is_set()) return std::move(value.value);
  }
  return "PC";
}

}  // namespace torvex::host
