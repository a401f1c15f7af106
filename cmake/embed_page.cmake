# Turns the inspector page's files into a C++ source (cmake -P): each file
# becomes a function returning its text. Run at build time whenever a file
# of the page changes.
#   -DOUTPUT=file.cpp -DNAMESPACE=zv::inspect -DFILES=name=path;name=path
set(body "// Generated from src/inspect/page at build time; edit those files instead.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS FILES)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ "${path}" text)
  if(text MATCHES "\\)zvpage\"")
    message(FATAL_ERROR "${path} holds the raw-string delimiter )zvpage\"")
  endif()
  string(APPEND body "\nstd::string_view ${name}() {\n  static constexpr std::string_view text = R\"zvpage(${text})zvpage\";\n  return text;\n}\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
# Only a real change touches the file, so nothing recompiles needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUTPUT}" "${body}")
endif()
