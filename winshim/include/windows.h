// Stand-in for <windows.h>: the base types, then every area's declarations.
#pragma once

#include "winshim/win/base.h"

#if __has_include("winshim/win/input.h")
#include "winshim/win/input.h"
#endif
#if __has_include("winshim/win/ui.h")
#include "winshim/win/ui.h"
#endif
#if __has_include("winshim/win/process.h")
#include "winshim/win/process.h"
#endif
#if __has_include("winshim/win/com_init.h")
#include "winshim/win/com_init.h"
#endif
#include "winshim/win/timing.h"
#if __has_include("winshim/win/extra.h")
#include "winshim/win/extra.h"
#endif
