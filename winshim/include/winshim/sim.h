// Test control of the stand-in: failure injection and every area's knobs.
#pragma once

#include "winshim/sim/core.h"

#if __has_include("winshim/sim/graphics.h")
#include "winshim/sim/graphics.h"
#endif
#if __has_include("winshim/sim/media.h")
#include "winshim/sim/media.h"
#endif
#if __has_include("winshim/sim/input.h")
#include "winshim/sim/input.h"
#endif
#if __has_include("winshim/sim/ui.h")
#include "winshim/sim/ui.h"
#endif
