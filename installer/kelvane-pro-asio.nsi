; Windows installer of the Kelvane Pro ASIO driver: the driver DLL and the
; host tool into Program Files (the 32-bit one: the driver is a 32-bit COM
; server for 32-bit hosts), the driver registered with the 32-bit regsvr32,
; and an entry in the list of installed programs. The uninstaller removes
; the registration, every file and every key that the installer made.
; Built by `make dist`; makensis gets VERSION, SOURCE_DIR (the folder with
; the shipped DLL and the host tool) and OUTFILE on its command line.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef SOURCE_DIR
  !error "SOURCE_DIR is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Kelvane-Pro-ASIO-Setup.exe"
!endif

!define PRODUCT "Kelvane Pro ASIO Driver"
!define PUBLISHER "Ostrel"
!define DLL "Kelvane-Pro-ASIO.dll"
!define HOST "kelvane-host.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneProASIO"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES32\Kelvane Pro ASIO"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Driver"
  SetRegView 32
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}\${DLL}"
  File "${SOURCE_DIR}\${HOST}"

  ; The 32-bit regsvr32 (a 32-bit installer's system folder is the 32-bit
  ; one), silent; its exit code is 0 only when DllRegisterServer succeeded.
  ClearErrors
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\${DLL}"' $0
  IfErrors 0 +2
    StrCpy $0 "not run"
  StrCmp $0 "0" registered
    DetailPrint "Registering $INSTDIR\${DLL} failed (regsvr32: $0)"
    Delete "$INSTDIR\${DLL}"
    Delete "$INSTDIR\${HOST}"
    ; The folder is the working directory since SetOutPath; leave it first.
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    MessageBox MB_OK|MB_ICONSTOP "The Kelvane Pro ASIO driver could not be registered \
      (regsvr32 answered $0). Nothing was installed." /SD IDOK
    SetErrorLevel 3
    Quit
  registered:

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${DLL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 32
  ExecWait '"$SYSDIR\regsvr32.exe" /u /s "$INSTDIR\${DLL}"' $0
  StrCmp $0 "0" +2
    DetailPrint "Unregistering the driver answered $0; removing its files anyway"
  Delete "$INSTDIR\${DLL}"
  Delete "$INSTDIR\${HOST}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Registration may have created the key that lists ASIO drivers; it goes
  ; only when no other driver is listed in it.
  DeleteRegKey /ifempty HKLM "SOFTWARE\ASIO"
SectionEnd
