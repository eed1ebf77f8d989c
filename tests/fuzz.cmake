# The fuzzer (a plain program: `make fuzz` runs it for as long as asked) and
# a short fixed-seed slice of it in the suite.
add_executable(fuzz_driver fuzz_driver.cpp fuzz_case.cpp fuzz_host.cpp fuzz_device.cpp)
set_target_properties(fuzz_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(fuzz_driver PRIVATE ${KELVANE_WARNINGS})
target_link_options(fuzz_driver PRIVATE ${KELVANE_STATIC_LINK})
target_link_libraries(fuzz_driver PRIVATE kelvane_test_support)
add_dependencies(fuzz_driver kelvane_asio_vmix)
add_test(NAME test_fuzz_host_slice COMMAND fuzz_driver host --seed 1 --cases 40)
add_test(NAME test_fuzz_device_slice COMMAND fuzz_driver device --seed 1 --cases 400)
set_tests_properties(test_fuzz_host_slice test_fuzz_device_slice PROPERTIES
  TIMEOUT 300 RESOURCE_LOCK kelvane_prefix)
# What the fuzzer found, two driver objects on one mixer, absurd device
# counts, and a long life of sessions.
kelvane_test(test_misuse test_misuse.cpp)
# Mixers unplugged and plugged back in at each moment of a session, and a
# device whose stop or reset never completes.
kelvane_test(test_come_and_go test_come_and_go.cpp)
