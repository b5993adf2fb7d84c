// Program entry: the special modes and the application are chosen in lib::program_main.

#include "lib/program_entry.h"

int main(int argc, char** argv) {
  return corvalune::lib::program_main(argc, argv);
}
