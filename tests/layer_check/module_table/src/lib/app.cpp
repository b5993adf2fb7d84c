#include "search/query.h"
#include "shell/shell.h"
