# The control panel: the real dialog of the driver DLL, worked as a host and
# a user would, and the module's panel resources as the DLL carries them.
kelvane_test(test_panel test_panel.cpp TIMEOUT 600)
kelvane_test(test_panel_resources test_panel_resources.cpp PARALLEL)
target_link_libraries(test_panel PRIVATE shell32)
