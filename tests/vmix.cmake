# The virtual mixer's own tests: the behaviours the driver relies on, sent
# straight through KsPlatform().
kelvane_test(test_vmix_topology test_vmix_topology.cpp INTERNAL PARALLEL)
kelvane_test(test_vmix_stream test_vmix_stream.cpp INTERNAL PARALLEL)
