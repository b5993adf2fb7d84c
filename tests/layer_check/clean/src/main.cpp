/*
 * Includes four headers, uses none, and just returns 0.
 */
#include <vector>

#include "lib/app.h"
#include "store/db.h"

int main() { return 0; }
