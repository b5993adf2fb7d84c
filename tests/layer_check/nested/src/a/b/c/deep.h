#pragma once
#include "a/b/inner.h"
