# Writes the manual page and the shell completion scripts of zendrova into
# OUT_DIR, from the built programs' own command tree: the page from
# zendrova-man (MAN_TOOL), the scripts from `zendrova completion` (PROGRAM).
file(MAKE_DIRECTORY ${OUT_DIR}/completions)
execute_process(COMMAND ${MAN_TOOL} OUTPUT_FILE ${OUT_DIR}/zendrova.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zendrova-man failed: ${rc}")
endif()
# Debian installs manual pages compressed; -n keeps the archive reproducible.
execute_process(COMMAND gzip -9nf -k ${OUT_DIR}/zendrova.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
foreach(pair "bash;zendrova.bash" "zsh;_zendrova" "fish;zendrova.fish" "powershell;zendrova.ps1")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  execute_process(COMMAND ${PROGRAM} completion ${shell} OUTPUT_FILE ${OUT_DIR}/completions/${file}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zendrova completion ${shell} failed: ${rc}")
  endif()
endforeach()
