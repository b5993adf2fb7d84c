#pragma once
#include "base/result.h"
#include "store/db.h"
