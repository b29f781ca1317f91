# lumo_debian_source(<package> VERSION <debian version> FILES <file> <sha256>... EXTRACT <file>
#                    OUT_DIR <variable>)
#
# Brings one pinned Debian source package into the build: its files are fetched with
# `apt-get source --download-only <package>=<version>` into LUMO_SOURCE_CACHE (once; the cache
# is shared by every build tree), each file must match its SHA-256 here before anything is used,
# and the EXTRACT archive is unpacked into the build tree. <variable> names the unpacked folder.
# A checksum that does not match stops the configuration: the archive changed under the pinned
# version, and nothing of it is compiled.
set(LUMO_SOURCE_CACHE "${CMAKE_SOURCE_DIR}/build-static/sources" CACHE PATH
  "where pinned Debian source packages are downloaded")

function(lumo_debian_source package)
  cmake_parse_arguments(S "" "VERSION;EXTRACT;OUT_DIR" "FILES" ${ARGN})
  set(cache "${LUMO_SOURCE_CACHE}/${package}_${S_VERSION}")
  file(MAKE_DIRECTORY "${cache}")

  set(missing FALSE)
  set(files ${S_FILES})
  while(files)
    list(POP_FRONT files name sha)
    if(NOT EXISTS "${cache}/${name}")
      set(missing TRUE)
    endif()
  endwhile()
  if(missing)
    find_program(LUMO_APT_GET apt-get REQUIRED)
    message(STATUS "fetching the Debian source package ${package}=${S_VERSION}")
    execute_process(
      COMMAND ${LUMO_APT_GET} source --download-only -qq "${package}=${S_VERSION}"
      WORKING_DIRECTORY "${cache}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "apt-get source ${package}=${S_VERSION} failed (is a deb-src entry "
        "configured? scripts/setup adds one):\n${out}${err}")
    endif()
  endif()

  set(files ${S_FILES})
  while(files)
    list(POP_FRONT files name sha)
    if(NOT EXISTS "${cache}/${name}")
      message(FATAL_ERROR "${package}=${S_VERSION}: ${name} is not part of the source package")
    endif()
    file(SHA256 "${cache}/${name}" have)
    if(NOT have STREQUAL sha)
      message(FATAL_ERROR "${package}=${S_VERSION}: ${name} has SHA-256 ${have}, pinned ${sha}")
    endif()
  endwhile()

  set(out "${CMAKE_BINARY_DIR}/debian-source/${package}_${S_VERSION}")
  set(stamp "${out}/.extracted-${S_EXTRACT}")
  if(NOT EXISTS "${stamp}")
    file(REMOVE_RECURSE "${out}")
    file(ARCHIVE_EXTRACT INPUT "${cache}/${S_EXTRACT}" DESTINATION "${out}")
    file(TOUCH "${stamp}")
  endif()
  set(${S_OUT_DIR} "${out}" PARENT_SCOPE)
endfunction()
