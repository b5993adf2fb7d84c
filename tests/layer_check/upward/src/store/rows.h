#pragma once
#include "base/text.h"
/* A comment over
   several lines, so that the line
   of the include below is counted past it. */
#include "search/query.h"
