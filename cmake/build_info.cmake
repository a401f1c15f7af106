# Writes build_info.h with the commit and the time of this build. Run by
# the build at every build (not only when CMake configures), rewriting the
# header only when its text changes.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE ZV_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZV_COMMIT)
  set(ZV_COMMIT "unknown")
endif()
string(TIMESTAMP ZV_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
set(ZV_VERSION "${VERSION}")
configure_file(${INPUT} ${OUTPUT}.new @ONLY)
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
