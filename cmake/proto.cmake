# lumo_proto_library(<target> PROTO_ROOT <dir> PROTOS <files relative to root> [GRPC])
# Generates C++ messages (and gRPC stubs with GRPC) into the build tree and wraps them in a
# static library whose include directory is the generated root.
function(lumo_proto_library target)
  cmake_parse_arguments(P "GRPC" "PROTO_ROOT" "PROTOS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  foreach(p ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(gen ${out}/${base}.pb.cc ${out}/${base}.pb.h)
    set(args --cpp_out=${out})
    if(P_GRPC)
      list(APPEND gen ${out}/${base}.grpc.pb.cc ${out}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc ARGS ${args} -I ${P_PROTO_ROOT} ${P_PROTO_ROOT}/${p}
      DEPENDS ${P_PROTO_ROOT}/${p}
      COMMENT "protoc ${p}")
    list(APPEND srcs ${gen})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP)
  target_compile_options(${target} PRIVATE -w)
endfunction()
