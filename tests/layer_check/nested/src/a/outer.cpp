#include "a/outer.h"
#include "a/bc/util.h"
#include "a/b/c/deep.h"
#include "b/inner.h"
