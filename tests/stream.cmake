# The buffer set, the buffer switch and the transfer loop against streams
# that honour the capture and render contracts.
kelvane_test(test_stream_transfer test_stream_transfer.cpp INTERNAL)
# Streaming end to end through the virtual-mixer build of the DLL.
kelvane_test(test_stream_vmix test_stream_vmix.cpp)
# The kernel-streaming streams and the run figures over the virtual mixer.
kelvane_test(test_stream_ks test_stream_ks.cpp INTERNAL)
# Losses, hold-ups and latencies against the virtual mixer with loopback.
kelvane_test(test_stream_integrity test_stream_integrity.cpp INTERNAL)
