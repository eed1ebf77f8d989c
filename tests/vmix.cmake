# The virtual mixer's own tests: the behaviours the driver relies on, sent
# straight through KsPlatform().
kelvane_test(test_vmix_topology test_vmix_topology.cpp INTERNAL PARALLEL)
kelvane_test(test_vmix_stream test_vmix_stream.cpp INTERNAL PARALLEL)
# The driver on the documented WaveRT stack, through the DLL: one case for
# each behaviour that a kinder simulation hid.
kelvane_test(test_vmix_conformance test_vmix_conformance.cpp)
target_sources(test_vmix_conformance PRIVATE ${CMAKE_SOURCE_DIR}/ks/KsGuids.cpp)
