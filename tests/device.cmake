# Finding the mixer and opening its pins: the device classes against the
# virtual mixer, and the device open through the driver DLL.
kelvane_test(test_device_enum test_device_enum.cpp INTERNAL PARALLEL)
kelvane_test(test_device_pin test_device_pin.cpp INTERNAL PARALLEL)
kelvane_test(test_device_endpoint test_device_endpoint.cpp INTERNAL PARALLEL)
kelvane_test(test_device_open test_device_open.cpp)
