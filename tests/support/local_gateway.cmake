# orvessa_test_local_gateway: starts the local_gateway program for a test.
add_library(orvessa_test_local_gateway STATIC ${CMAKE_CURRENT_LIST_DIR}/local_gateway_process.cpp)
target_include_directories(orvessa_test_local_gateway PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(orvessa_test_local_gateway PRIVATE
  ORVESSA_LOCAL_GATEWAY_PATH="$<TARGET_FILE:local_gateway>")
add_dependencies(orvessa_test_local_gateway local_gateway)
