# Every dependency comes from Debian 12 packages (see scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS log filesystem regex url date_time thread)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
# protobuf ships no CMake config on Debian (module mode); gRPC does.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

# gRPC as a target links it: from the shared libraries, or, for a target whose
# HALVO_STATIC_GRPC property is on (the shipped program), from the static archives of gRPC
# and of the Abseil, RE2, c-ares and upb libraries under it. Those are nearly fifty shared
# libraries to load and bind at every start otherwise, which costs a short run more than
# all of its own start-up. The list comes from gRPC's own pkg-config file; a library that has
# no static archive (OpenSSL, zlib, the C library's parts) stays shared.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVO_GRPC_PC REQUIRED grpc++)
set(HALVO_GRPC_ARCHIVES "")
set(HALVO_GRPC_SHARED "")
foreach(name IN LISTS HALVO_GRPC_PC_STATIC_LIBRARIES)
  if(name MATCHES "^(ssl|crypto|z|dl|m|rt|pthread|atomic)$")
    list(APPEND HALVO_GRPC_SHARED "${name}")
    continue()
  endif()
  find_library(HALVO_GRPC_ARCHIVE_${name} NAMES "lib${name}.a" NO_CACHE)
  if(NOT HALVO_GRPC_ARCHIVE_${name})
    message(FATAL_ERROR "No static archive of ${name}, which gRPC needs (lib${name}.a)")
  endif()
  list(APPEND HALVO_GRPC_ARCHIVES "${HALVO_GRPC_ARCHIVE_${name}}")
endforeach()
list(REMOVE_DUPLICATES HALVO_GRPC_ARCHIVES)
list(REMOVE_DUPLICATES HALVO_GRPC_SHARED)
add_library(halvo_grpc INTERFACE)
target_include_directories(halvo_grpc INTERFACE $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>)
set(halvo_static_grpc "$<BOOL:$<TARGET_PROPERTY:HALVO_STATIC_GRPC>>")
target_link_libraries(halvo_grpc INTERFACE
  "$<$<NOT:${halvo_static_grpc}>:gRPC::grpc++>"
  # The archives need one another in no fixed order: the linker goes over them as a group.
  "$<${halvo_static_grpc}:-Wl,--start-group;${HALVO_GRPC_ARCHIVES};-Wl,--end-group>"
  "$<${halvo_static_grpc}:protobuf::libprotobuf;OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads;${HALVO_GRPC_SHARED}>")
add_library(halvo::grpc ALIAS halvo_grpc)

# SOCI ships neither a CMake config nor a pkg-config file on Debian.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIBRARY soci_sqlite3 REQUIRED)
add_library(SOCI::soci_core UNKNOWN IMPORTED)
set_target_properties(SOCI::soci_core PROPERTIES
  IMPORTED_LOCATION "${SOCI_CORE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${SOCI_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "Boost::headers;${CMAKE_DL_LIBS}")
add_library(SOCI::soci_sqlite3 UNKNOWN IMPORTED)
set_target_properties(SOCI::soci_sqlite3 PROPERTIES
  IMPORTED_LOCATION "${SOCI_SQLITE3_LIBRARY}"
  INTERFACE_LINK_LIBRARIES "SOCI::soci_core;SQLite::SQLite3")

# args and fast-cpp-csv-parser are header-only and ship no CMake files.
find_path(ARGS_INCLUDE_DIR args.hxx REQUIRED)
add_library(taywee_args INTERFACE)
target_include_directories(taywee_args INTERFACE "${ARGS_INCLUDE_DIR}")
add_library(taywee::args ALIAS taywee_args)

find_path(FCCP_INCLUDE_DIR libfccp/csv.h REQUIRED)
add_library(fccp INTERFACE)
target_include_directories(fccp INTERFACE "${FCCP_INCLUDE_DIR}")
target_link_libraries(fccp INTERFACE Threads::Threads)
