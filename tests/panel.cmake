kelvane_test(test_panel test_panel.cpp TIMEOUT 600)
