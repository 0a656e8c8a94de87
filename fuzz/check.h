// What the fuzz targets share.
#pragma once

#include <cstdlib>

namespace torvex::fuzz {

// An invariant the code under test must keep; a broken one is a finding.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace torvex::fuzz
