# The buffer set, the buffer switch and the transfer loop against streams
# that honour the capture and render contracts.
kelvane_test(test_stream_transfer test_stream_transfer.cpp INTERNAL)
