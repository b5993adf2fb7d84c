#include "platform/opener.h"
#include "recordings/list.h"
