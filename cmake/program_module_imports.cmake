# Writes the source that makes a program link what a program module takes from it (cmake -P):
#   -DMODULE=<module file> -DNM=<nm> -DTABLE=<namespace::name> -DOUTPUT=<source>
# A module resolves the program's own functions from the executable that loads it, and an executable holds
# only what something in it references. The module's undefined names in our namespaces are read from the
# built module and each is referenced from one table, which the module's loader references in turn: every
# program that can load the module then links each of them, and one that none of its libraries defines
# fails the program's link instead of the module's load.
# Run with -P, the script sets its own policies (empty list elements are kept, then filtered below).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the names ${MODULE} needs")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
list(FILTER symbols INCLUDE REGEX "9corvalune")
list(SORT symbols)
string(REGEX REPLACE "::[^:]*$" "" table_namespace "${TABLE}")
string(REGEX REPLACE "^.*::" "" table_name "${TABLE}")
get_filename_component(module_name ${MODULE} NAME)
set(text "// Generated from ${module_name} by cmake/program_module_imports.cmake: what it takes from the program.\n")
string(APPEND text "// Declared by their linker names, so that no header is needed and none can disagree.\n")
string(APPEND text "extern \"C\" {\n")
foreach(symbol ${symbols})
  string(APPEND text "extern char ${symbol}[];\n")
endforeach()
string(APPEND text "}\n\nnamespace ${table_namespace} {\n\nextern const void* const ${table_name}[];\n")
string(APPEND text "const void* const ${table_name}[] = {\n")
foreach(symbol ${symbols})
  string(APPEND text "    ${symbol},\n")
endforeach()
string(APPEND text "    nullptr};\n\n}  // namespace ${table_namespace}\n")
# Rewritten only when it changes, so a module rebuilt with the same needs recompiles nothing.
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
