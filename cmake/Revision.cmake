# The source revision shown in the help epilogue is read at every build, so it
# never goes stale; version.h is rewritten only when it changes.
add_custom_target(halvo_version
  COMMAND "${CMAKE_COMMAND}"
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${CMAKE_BINARY_DIR}/generated/version.h
    -DPROJECT_VERSION=${PROJECT_VERSION}
    -P "${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake"
  BYPRODUCTS "${CMAKE_BINARY_DIR}/generated/version.h"
  COMMENT "Reading the source revision")
