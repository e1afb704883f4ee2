# The source revision shown in the help epilogue; "unknown" outside a git checkout.
find_package(Git QUIET)
set(HALVO_REVISION "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _halvo_rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _halvo_rev_rc)
  if(_halvo_rev_rc EQUAL 0 AND _halvo_rev)
    set(HALVO_REVISION "${_halvo_rev}")
  endif()
endif()
configure_file("${CMAKE_SOURCE_DIR}/src/version.h.in" "${CMAKE_BINARY_DIR}/generated/version.h" @ONLY)
