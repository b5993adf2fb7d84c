#pragma once
#include "store/x.h"
