#pragma once
#include "store/db.h"
