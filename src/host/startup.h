#pragma once
// The start-up steps between the command line and the server: the
// HostConfig and the banner.

#include "common/log.h"
#include "host/cli.h"
#include "host/config.h"

#include <string>
#include <string_view>

namespace torvex::host {

inline constexpr std::string_view kTarget = log::target::kHost;

HostConfig build_config(const Args& args, std::string pin, std::string name);

// The six INFO lines of the start-up banner.
void log_banner(const HostConfig& config);

}  // namespace torvex::host
