# The buffer set, the buffer switch and the transfer loop against streams
# that honour the capture and render contracts.
kelvane_test(test_stream_transfer test_stream_transfer.cpp INTERNAL)
# The render side's loss accounts.
kelvane_test(test_render_loss test_render_loss.cpp INTERNAL PARALLEL)
# The per-packet sample copies in integers.
kelvane_test(test_sample_copy test_sample_copy.cpp INTERNAL PARALLEL)
# Streaming end to end through the virtual-mixer build of the DLL.
kelvane_test(test_stream_vmix test_stream_vmix.cpp REALTIME)
# The kernel-streaming streams and the run figures over the virtual mixer.
kelvane_test(test_stream_ks test_stream_ks.cpp INTERNAL)
# The diagnostic log switched on by the user's setting, through the DLL.
kelvane_test(test_diag_log test_diag_log.cpp)
target_link_libraries(test_diag_log PRIVATE shell32)
# Losses, hold-ups and latencies against the virtual mixer with loopback.
kelvane_test(test_stream_integrity test_stream_integrity.cpp INTERNAL REALTIME)
