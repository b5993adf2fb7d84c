#include "search/query.h"
// #include "store/rows.h"  (a comment is no use)
