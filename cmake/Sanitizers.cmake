# Instrumented builds, each in its own build folder (see README, "Sanitizer pass" and
# "Fuzzing"). Neither is on by default.
#
# HALVO_SANITIZE: AddressSanitizer + UndefinedBehaviorSanitizer over the program, its
#   tests and the stand-ins; any report stops the process. The vptr check stays off:
#   Debian's SOCI ships without the typeinfo it needs.
# HALVO_FUZZ: the fuzz targets of tests/fuzz with libFuzzer, ASan and UBSan (clang only).
option(HALVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HALVO_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)

set(HALVO_SANITIZER_FLAGS
  -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(HALVO_SANITIZE AND HALVO_FUZZ)
  message(FATAL_ERROR "HALVO_SANITIZE and HALVO_FUZZ are separate builds: use one build folder for each")
endif()

if(HALVO_SANITIZE)
  add_compile_options(${HALVO_SANITIZER_FLAGS})
  add_link_options(${HALVO_SANITIZER_FLAGS})
  # Position-dependent executables: as PIEs the instrumented programs carry millions of
  # relative relocations (one per sanitizer check site and global), and applying them took
  # most of the half second each test process and each halvo run spent starting up.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(HALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "The fuzz targets need clang 16 or later (scripts/fuzz uses clang++-16)")
  endif()
  # libstdc++ 12 hides <expected> unless __cpp_concepts says 202002L; clang 16 implements
  # what that value stands for (conditionally trivial special members) but still reports
  # 201907L.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
  # Every object gets coverage counters; only the targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link ${HALVO_SANITIZER_FLAGS})
  add_link_options(${HALVO_SANITIZER_FLAGS})
  # A fuzz build makes the library and the targets only.
  set(HALVO_BUILD_TESTS OFF)
  set(HALVO_BUILD_BENCH OFF)
endif()
