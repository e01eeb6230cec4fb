# orvessa_test_local_gateway: starts the local_gateway program for a test.
# In the Windows build the Linux program is started through the lane's
# launcher (local_gateway_launcher, built by the Linux build).
if(WIN32)
  add_library(orvessa_test_local_gateway STATIC ${CMAKE_CURRENT_LIST_DIR}/local_gateway_remote.cpp)
  target_include_directories(orvessa_test_local_gateway PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(orvessa_test_local_gateway PRIVATE orvessa_net)
else()
  add_library(orvessa_test_local_gateway STATIC ${CMAKE_CURRENT_LIST_DIR}/local_gateway_process.cpp)
  target_include_directories(orvessa_test_local_gateway PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(orvessa_test_local_gateway PRIVATE
    ORVESSA_LOCAL_GATEWAY_PATH="$<TARGET_FILE:local_gateway>")
  add_dependencies(orvessa_test_local_gateway local_gateway)

  add_executable(local_gateway_launcher ${CMAKE_CURRENT_LIST_DIR}/local_gateway_launcher.cpp)
  target_link_libraries(local_gateway_launcher PRIVATE orvessa_test_local_gateway orvessa_net Threads::Threads)
endif()
