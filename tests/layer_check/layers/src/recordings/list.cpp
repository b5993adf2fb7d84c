#include "recordings/list.h"
#include "document_conversion/convert.h"
#include "store/db.h"
