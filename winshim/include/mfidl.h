// Stand-in: the Media Foundation pipeline interfaces; this system needs only
// what mfobjects.h and mftransform.h declare.
#pragma once

#include "mfobjects.h"
#include "mftransform.h"
