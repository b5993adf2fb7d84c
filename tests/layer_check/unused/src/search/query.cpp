#include "search/query.h"
#include "base/text.h"
