#include "first.h"

#include <string>
