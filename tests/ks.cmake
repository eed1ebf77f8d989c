# The kernel-streaming access layer: its classes linked with the virtual
# mixer behind the seam.
kelvane_test(test_ks_list_trace test_ks_list_trace.cpp INTERNAL PARALLEL)
kelvane_test(test_ks_irp_filter test_ks_irp_filter.cpp INTERNAL PARALLEL)
kelvane_test(test_ks_pin test_ks_pin.cpp INTERNAL PARALLEL)
kelvane_test(test_ks_ksuser test_ks_ksuser.cpp INTERNAL PARALLEL)
kelvane_test(test_ks_ksuser_fallback test_ks_ksuser.cpp INTERNAL PARALLEL)
target_compile_definitions(test_ks_ksuser_fallback PRIVATE KS_ONLY_KSCREATEPIN)
# The diagnostic log's queue and file.
kelvane_test(test_trace_file test_trace_file.cpp INTERNAL PARALLEL)
