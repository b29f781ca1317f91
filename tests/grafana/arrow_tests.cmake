# Frame and Arrow tests. Included once, from whichever tests/ folder is configured first (see
# tests/json/CMakeLists.txt), so this file works without a CMakeLists.txt of its own here.
if(TARGET arrow_frame_test)
  return()
endif()
set(LUMO_ARROW_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

find_program(LUMO_NODE_EXECUTABLE node)
if(NOT LUMO_NODE_EXECUTABLE)
  set(LUMO_NODE_EXECUTABLE "")
endif()

lumo_test(arrow_frame_test
  SOURCES
    ${LUMO_ARROW_TESTS_DIR}/frame_test.cc
    ${LUMO_ARROW_TESTS_DIR}/arrow_writer_test.cc
    ${LUMO_ARROW_TESTS_DIR}/arrow_reader_test.cc
    ${LUMO_ARROW_TESTS_DIR}/arrow_node_reader_test.cc
  LIBS lumo_grafana_arrow_reader
  LABELS grafana)
target_include_directories(arrow_frame_test PRIVATE ${LUMO_ARROW_TESTS_DIR})
target_compile_definitions(arrow_frame_test PRIVATE
  LUMO_NODE_EXECUTABLE="${LUMO_NODE_EXECUTABLE}"
  LUMO_ARROW_READER_DIR="${LUMO_ARROW_TESTS_DIR}/arrow-reader")

lumo_test(arrow_frame_large_test
  SOURCES ${LUMO_ARROW_TESTS_DIR}/frame_large_test.cc
  LIBS lumo_grafana_frames
  LABELS grafana large)
