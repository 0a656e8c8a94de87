# shellcheck shell=bash
# Sourced by scripts/test.sh and scripts/run_host.sh, so that both configure
# the main build folder alike: RelWithDebInfo with TORVEX_CI_FLAGS (default:
# line tables only, -g1) in place of its own flags.
TORVEX_CI_FLAGS=${TORVEX_CI_FLAGS:--O2 -g1 -DNDEBUG}

# configure_main <build dir> [cmake arguments...]
configure_main() {
  local build=$1
  shift
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$TORVEX_CI_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$TORVEX_CI_FLAGS" "$@"
}
