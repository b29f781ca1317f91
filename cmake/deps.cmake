# LUMO_STATIC: the shipped executables as one static file each (scripts/build-static); the
# dependencies then come from cmake/static.cmake instead of the shared libraries below.
option(LUMO_STATIC "link the executables statically, from archives and pinned sources" OFF)
if(LUMO_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)
  return()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
# Name lookup of our own HTTP client (net/lookup.cc).
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(FLATC flatc REQUIRED)
if(LUMO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMO_BENCH)
  find_package(benchmark REQUIRED)
endif()
