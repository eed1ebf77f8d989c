# The user guide against the sources it describes, and the page made of it:
# a Python program on the build machine, once (in the 32-bit tree, which
# makes the guide).
if(KELVANE_TARGET_BITS EQUAL 32)
  find_program(KELVANE_PYTHON3 python3 REQUIRED)
  add_test(NAME test_user_guide COMMAND ${KELVANE_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/test_user_guide.py)
  set_tests_properties(test_user_guide PROPERTIES TIMEOUT 120)
endif()
