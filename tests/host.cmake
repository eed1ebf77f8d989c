# The host tool: its command line and messages, its WAV files, and end-to-end
# sessions through the registry as recording programs run them.
kelvane_test(test_host_tool test_host_tool.cpp test_host_support.cpp)
target_link_libraries(test_host_tool PRIVATE kelvane_host_core)
add_dependencies(test_host_tool kelvane_host)

# A driver of known behaviour (real-time thread, loopback with a known
# delay) that the host tool's session is tested against on its own.
add_library(test_fake_asio SHARED fake_asio_driver.cpp)
set_target_properties(test_fake_asio PROPERTIES PREFIX "" OUTPUT_NAME fake-asio
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(test_fake_asio PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(test_fake_asio PRIVATE ${KELVANE_WARNINGS})
target_link_options(test_fake_asio PRIVATE ${KELVANE_STATIC_LINK} -Wl,--kill-at)
target_link_libraries(test_fake_asio PRIVATE ole32 uuid)
add_dependencies(test_host_tool test_fake_asio)

# Sessions against the fake driver, loaded from its DLL: no registry, no
# windows, so they may run beside other tests.
kelvane_test(test_host_session test_host_session.cpp test_host_support.cpp PARALLEL)
add_dependencies(test_host_session kelvane_host test_fake_asio)
