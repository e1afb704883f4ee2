# Script mode: writes OUTPUT from src/version.h.in with the current git revision.
set(HALVO_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _rev)
    set(HALVO_REVISION "${_rev}")
  endif()
endif()
configure_file("${SOURCE_DIR}/src/version.h.in" "${OUTPUT}" @ONLY)
