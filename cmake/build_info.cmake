# Writes build_info.h with the commit and the time of the build. Run by the
# build at every build (not only when CMake configures). The header is
# rewritten only when the commit or the version changed, so that a build with
# nothing new neither recompiles nor relinks anything for it.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE ZV_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZV_COMMIT)
  set(ZV_COMMIT "unknown")
endif()
set(ZV_VERSION "${VERSION}")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} current)
  string(FIND "${current}" "#define ZV_BUILD_COMMIT \"${ZV_COMMIT}\"" commit_at)
  string(FIND "${current}" "#define ZV_BUILD_VERSION \"${ZV_VERSION}\"" version_at)
  if(commit_at GREATER -1 AND version_at GREATER -1)
    return()
  endif()
endif()
string(TIMESTAMP ZV_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${INPUT} ${OUTPUT}.new @ONLY)
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
