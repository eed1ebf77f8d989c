# The host tool: its command line and messages, its WAV files, and end-to-end
# sessions through the registry as recording programs run them.
kelvane_test(test_host_tool test_host_tool.cpp test_host_support.cpp)
target_link_libraries(test_host_tool PRIVATE kelvane_host_core)
add_dependencies(test_host_tool kelvane_host)
