# The conformance program as a tester runs it, against the system's stack:
# under Wine there is no mixer, so every case is skipped and none fails.
add_test(NAME test_conformance_program COMMAND kelvane_conformance)
set_tests_properties(test_conformance_program PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "\n0 passed, 0 failed, [1-9][0-9]* skipped"
  FAIL_REGULAR_EXPRESSION "FAILED")
# The cases themselves, against the virtual mixer's stacks.
kelvane_test(test_conformance test_conformance.cpp ${CMAKE_SOURCE_DIR}/conformance/ConformanceCases.cpp
             INTERNAL TIMEOUT 600)
