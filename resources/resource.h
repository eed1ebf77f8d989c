// Ids of the module's resources, shared by the resource script and the code.
#pragma once

#define IDD_CONTROL_PANEL     101 // the control panel dialog
#define IDB_LOGO              102 // 100 x 34, 24-bit
#define IDB_PICTURE           104 // 486 x 100, 24-bit

#define IDC_NOTICE            1004 // attribution and notice; the figures line when metrics are shown
#define IDC_MODELESS          1013 // hidden check box
#define IDC_AUTO_OPEN         1015 // hidden check box
#define IDC_TITLE             1016 // title and version line
#define IDC_BUFFER_SIZE       1018 // buffer-size list
#define IDC_BUFFER_SIZE_LABEL 1021
#define IDC_DIAGNOSTIC_LOG    1022 // check box: write a diagnostic log
#define IDC_EXTRA_OUTPUT      1023 // check box: one more packet in the render queue
