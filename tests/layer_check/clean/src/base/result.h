#pragma once
// #include "lib/app.h"
/* An example for the reader:
#include "store/db.h"
*/
#include <string>

inline const char* kGenerated = R"cpp(
#include "lib/app.h"
)cpp";
inline const char* kLine = "#include \"store/db.h\"";
