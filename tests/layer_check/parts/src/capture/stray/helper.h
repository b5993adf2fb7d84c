#pragma once
// Lies in a sub-folder that the declarations name neither as a module nor as a part.
inline int helper() { return 3; }
