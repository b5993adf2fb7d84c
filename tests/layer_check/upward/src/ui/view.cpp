#include "base/text.h"
#include "search/query.h"
