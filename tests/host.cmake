# The host tool: its command line and messages, its WAV files, and end-to-end
# sessions through the registry as recording programs run them.
kelvane_test(test_host_tool test_host_tool.cpp test_host_support.cpp)
target_link_libraries(test_host_tool PRIVATE kelvane_host_core)
add_dependencies(test_host_tool kelvane_host)

# A driver of known behaviour (real-time thread, loopback with a known
# delay) that the host tool's session is tested against on its own.
add_library(test_fake_asio SHARED fake_asio_driver.cpp)
set_target_properties(test_fake_asio PROPERTIES PREFIX "" OUTPUT_NAME fake-asio
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(test_fake_asio PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(test_fake_asio PRIVATE ${KELVANE_WARNINGS})
target_link_options(test_fake_asio PRIVATE ${KELVANE_STATIC_LINK} -Wl,--kill-at)
target_link_libraries(test_fake_asio PRIVATE ole32 uuid)
add_dependencies(test_host_tool test_fake_asio)

# Sessions against the fake driver, loaded from its DLL: no registry, no
# windows, so they may run beside other tests.
kelvane_test(test_host_session test_host_session.cpp test_host_support.cpp PARALLEL)
add_dependencies(test_host_session kelvane_host test_fake_asio)

if(KELVANE_TARGET_BITS EQUAL 32)
  # Registration through regsvr32, the registry as hosts read it, and the
  # installer's silent install and uninstall (with one built around a DLL that
  # cannot register, to see the install stop).
  kelvane_test(test_host_install test_host_install.cpp test_host_support.cpp)
  target_link_libraries(test_host_install PRIVATE shell32 uuid)
  add_dependencies(test_host_install kelvane_host kelvane_installer)
  if(KELVANE_MAKENSIS)
    # Two installers whose registration fails: one around a 32-bit DLL that
    # cannot register (the fake driver has no registration entry point), one
    # around such a 64-bit DLL (the 64-bit tree's fake driver).
    set(KELVANE_BROKEN_DIST ${CMAKE_BINARY_DIR}/tests/unregistrable)
    set(KELVANE_BROKEN_DIST64 ${CMAKE_BINARY_DIR}/tests/unregistrable64)
    set(KELVANE_BROKEN_SETUP ${CMAKE_BINARY_DIR}/tests/Kelvane-Pro-ASIO-Setup-unregistrable.exe)
    set(KELVANE_BROKEN_SETUP64 ${CMAKE_BINARY_DIR}/tests/Kelvane-Pro-ASIO-Setup-unregistrable64.exe)
    set(KELVANE_FAKE64 ${KELVANE_PEER_BUILD}/tests/fake-asio.dll)
    add_custom_command(
      OUTPUT ${KELVANE_BROKEN_SETUP} ${KELVANE_BROKEN_SETUP64}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVANE_BROKEN_DIST} ${KELVANE_BROKEN_DIST64}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:test_fake_asio> ${KELVANE_BROKEN_DIST}/Kelvane-Pro-ASIO.dll
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kelvane_host> ${KELVANE_BROKEN_DIST}/kelvane-host.exe
      COMMAND ${CMAKE_COMMAND} -E copy ${KELVANE_FAKE64} ${KELVANE_BROKEN_DIST64}/Kelvane-Pro-ASIO.dll
      COMMAND ${CMAKE_COMMAND} -E copy ${KELVANE_SHIP64}/kelvane-host.exe ${KELVANE_BROKEN_DIST64}/kelvane-host.exe
      COMMAND ${KELVANE_MAKENSIS} -V2 ${KELVANE_NSIS_DEFINES} -DSOURCE_DIR=${KELVANE_BROKEN_DIST}
              -DSOURCE_DIR64=${KELVANE_SHIP64}
              -DOUTFILE=${KELVANE_BROKEN_SETUP} ${CMAKE_SOURCE_DIR}/installer/kelvane-pro-asio.nsi
      COMMAND ${KELVANE_MAKENSIS} -V2 ${KELVANE_NSIS_DEFINES} -DSOURCE_DIR=${CMAKE_BINARY_DIR}/ship
              -DSOURCE_DIR64=${KELVANE_BROKEN_DIST64}
              -DOUTFILE=${KELVANE_BROKEN_SETUP64} ${CMAKE_SOURCE_DIR}/installer/kelvane-pro-asio.nsi
      DEPENDS ${CMAKE_SOURCE_DIR}/installer/kelvane-pro-asio.nsi test_fake_asio kelvane_host
              kelvane_guide ${KELVANE_GUIDE}
              kelvane_asio ${KELVANE_FAKE64} ${KELVANE_SHIP64}/Kelvane-Pro-ASIO.dll
              ${KELVANE_SHIP64}/kelvane-host.exe
      VERBATIM)
    add_custom_target(test_host_broken_installer DEPENDS ${KELVANE_BROKEN_SETUP} ${KELVANE_BROKEN_SETUP64})
    add_dependencies(test_host_install test_host_broken_installer)

    # An older version of the same installer, to install over.
    set(KELVANE_OLDER_SETUP ${CMAKE_BINARY_DIR}/tests/Kelvane-Pro-ASIO-Setup-older.exe)
    set(KELVANE_OLDER_DEFINES ${KELVANE_NSIS_DEFINES})
    list(FILTER KELVANE_OLDER_DEFINES EXCLUDE REGEX "^-DVERSION=")
    add_custom_command(
      OUTPUT ${KELVANE_OLDER_SETUP}
      COMMAND ${KELVANE_MAKENSIS} -V2 -DVERSION=1.0.0.0 ${KELVANE_OLDER_DEFINES}
              -DSOURCE_DIR=${CMAKE_BINARY_DIR}/ship -DSOURCE_DIR64=${KELVANE_SHIP64}
              -DOUTFILE=${KELVANE_OLDER_SETUP} ${CMAKE_SOURCE_DIR}/installer/kelvane-pro-asio.nsi
      DEPENDS ${CMAKE_SOURCE_DIR}/installer/kelvane-pro-asio.nsi kelvane_host kelvane_asio
              kelvane_guide ${KELVANE_GUIDE} ${KELVANE_SHIP64}/Kelvane-Pro-ASIO.dll
              ${KELVANE_SHIP64}/kelvane-host.exe
      VERBATIM)
    add_custom_target(test_host_older_installer DEPENDS ${KELVANE_OLDER_SETUP})
    add_dependencies(test_host_install test_host_older_installer)
  endif()
endif()

# The whole way: regsvr32, the registry, CoCreateInstance, streaming with the
# virtual mixer's loopback, the report and the recording.
kelvane_test(test_host_e2e test_host_e2e.cpp test_host_support.cpp)
add_dependencies(test_host_e2e kelvane_host)

# The round-trip probe on synthetic buffers.
kelvane_test(test_host_probe test_host_probe.cpp PARALLEL)
target_link_libraries(test_host_probe PRIVATE kelvane_host_core)

# Both bitnesses side by side: each driver in its own registry view, and
# the host tool's list of one view and of both.
kelvane_test(test_host_views test_host_views.cpp test_host_support.cpp)
add_dependencies(test_host_views kelvane_host kelvane_asio_vmix)

# The field report: 'probe' against the virtual-mixer build with stacks of
# known settings, and the DLL's exported probe itself.
kelvane_test(test_host_field_probe test_host_field_probe.cpp test_host_support.cpp PARALLEL)
add_dependencies(test_host_field_probe kelvane_host)
