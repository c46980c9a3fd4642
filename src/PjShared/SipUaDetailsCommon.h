#pragma once

// The small pjmedia helpers the whole media side shares.

#include "PjShared/EndptPool.h"
#include "PjShared/PjResult.h"
#include "PjShared/PjsExecApi.h"
#include "PjShared/PjstrPool.h"
