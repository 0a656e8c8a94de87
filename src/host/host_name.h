#pragma once
// The host name shown to clients.

#include "host/env.h"

#include <optional>
#include <string>

namespace torvex::host {

// --name when given (any text, also empty); else COMPUTERNAME, else HOSTNAME,
// each when set and valid Unicode (an empty value counts); else "PC".
std::string settle_host_name(const std::optional<std::string>& name, const EnvLookup& env);

}  // namespace torvex::host
