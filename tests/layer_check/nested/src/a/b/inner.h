#pragma once
#include "a/outer.h"
#include "base/x.h"
