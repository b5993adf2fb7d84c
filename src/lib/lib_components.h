#pragma once
// The components whose lines lib writes itself: each joins several modules (it needs services of many),
// so it lives in lib, in the file named after it. The registration list (lib/components.cpp) names them
// beside the modules' own.

#include "lib/component.h"

namespace corvalune::lib {

// The search index once it is probed (one that crashed or hung is moved aside) and its folders protected:
// the store, which opens it, starts after.
struct ProbedSearchIndex {};

// lib/storage_components.cpp: the data folder, the search index and the store.
Component data_folder_component();
Component search_index_component();
Component store_component();
// lib/settings_components.cpp: the states read from settings rows.
Component settings_component();

}  // namespace corvalune::lib
