# The dependencies of a static build (LUMO_STATIC=ON, driven by scripts/build-static): the same
# imported targets the rooms link in a normal build, made of Debian 12's static archives, plus
# the libraries Debian ships no archive for, compiled here from their pinned Debian source
# packages. Every executable of such a tree is linked with -static-pie: one file with no
# interpreter and no shared library, that still loads at a random address.
#
# Cross builds (cmake/aarch64-linux-gnu.cmake) find the target's archives under its multiarch
# folder and run the code generators (protoc, grpc_cpp_plugin, flatc) of the build host.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

# Archives only: a shared library found by mistake must fail the link, not slip into it.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Relative relocations packed (DT_RELR, glibc 2.36 relocates them in a static PIE as well): the
# table start-up walks shrinks from 1 MB of 24-byte entries to 11 KB of bitmaps, and with it the
# file and the resident pages of every running plugin. Debian 12's arm64 linker accepts the
# option and still writes the plain table; its executables stay as they were in this respect.
add_link_options(-static-pie LINKER:-z,pack-relative-relocs)
# Each function and object of ours in a section of its own, and the linker drops every section
# nothing reaches (ours, and what Debian's archives happen to have split so): about 1 MB less to
# ship and 0.3 MB less resident, since what stays sits closer together.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)
# A linker map beside each executable's tree: scripts/build-static reads from it which archive
# members went into the file, for the release's bill of materials. Only the link knows that.
add_link_options("LINKER:-Map=${CMAKE_BINARY_DIR}/link-maps/$<TARGET_PROPERTY:NAME>.map")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/link-maps")

find_package(Protobuf REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(FLATC flatc REQUIRED)

# gRPC with everything under it (absl, re2, upb, c-ares, OpenSSL, zlib), in the order its
# pkg-config static list gives.
pkg_check_modules(GRPCPP_STATIC REQUIRED grpc++)
add_library(PkgConfig::GRPCPP INTERFACE IMPORTED)
set_target_properties(PkgConfig::GRPCPP PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${GRPCPP_STATIC_STATIC_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${GRPCPP_STATIC_STATIC_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES "lumo_static_lookup;${GRPCPP_STATIC_STATIC_LDFLAGS}")

# c-ares for our own lookups (net/lookup.cc, net/static_lookup.cc).
pkg_check_modules(CARES_STATIC REQUIRED libcares)
add_library(PkgConfig::CARES INTERFACE IMPORTED)
set_target_properties(PkgConfig::CARES PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CARES_STATIC_STATIC_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${CARES_STATIC_STATIC_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES "${CARES_STATIC_STATIC_LDFLAGS}")

# Name lookups stay on c-ares. glibc's getaddrinfo in a static executable loads the NSS modules
# the host's nsswitch.conf names, built for another glibc or absent (Alpine has none), so every
# reference to it and to its relatives is bound to net/static_lookup.cc instead. gRPC's own
# resolver is c-ares already; this covers what still calls the C library (the blocking lookup of
# the listening address, GRPC_DNS_RESOLVER=native). -u pulls the replacement in before the
# archives that refer to it are read.
# The list is what the archives refer to (gRPC, c-ares, OpenSSL); glibc warns at link time about
# any lookup left unwrapped, and the static stage of scripts/test fails on its symbols.
set(LUMO_WRAPPED_LOOKUPS getaddrinfo freeaddrinfo getnameinfo gethostbyname getservbyname
  getservbyport_r)
foreach(fn ${LUMO_WRAPPED_LOOKUPS})
  set_property(TARGET PkgConfig::GRPCPP APPEND PROPERTY INTERFACE_LINK_OPTIONS
    "LINKER:--wrap=${fn}" "LINKER:-u,__wrap_${fn}")
endforeach()

# simdjson: no archive in Debian 12; its single-file amalgamation from the source package of the
# version Debian ships (3.0.1, the version the JSON rules were checked against).
lumo_debian_source(simdjson
  VERSION 3.0.1-1
  FILES
    simdjson_3.0.1-1.dsc 83aae46d3ab6729f8dffe0755e3e780f5052120bc9dadf012898b6c2fb9b574b
    simdjson_3.0.1.orig.tar.gz 156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed
    simdjson_3.0.1-1.debian.tar.xz e80e602a3e37211e841017af3c4e2cfa0b2894ad2a259de97dfd047ce8e4b008
  EXTRACT simdjson_3.0.1.orig.tar.gz
  OUT_DIR LUMO_SIMDJSON_SOURCE)
add_library(lumo_simdjson STATIC ${LUMO_SIMDJSON_SOURCE}/simdjson-3.0.1/singleheader/simdjson.cpp)
target_include_directories(lumo_simdjson SYSTEM PUBLIC ${LUMO_SIMDJSON_SOURCE}/simdjson-3.0.1/singleheader)
target_compile_options(lumo_simdjson PRIVATE -w)
add_library(PkgConfig::SIMDJSON ALIAS lumo_simdjson)

find_package(ZLIB REQUIRED)
