#pragma once
#include "base/x.h"
