// Stand-in: the COM base header.
#pragma once

#include "combaseapi.h"
