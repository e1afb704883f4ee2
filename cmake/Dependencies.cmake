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
