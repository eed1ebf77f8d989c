; Windows installer of the Kelvane Pro ASIO driver, both builds in one:
; - on 64-bit Windows the 32-bit driver and host tool go into the 32-bit
;   Program Files, registered with the 32-bit regsvr32 (for 32-bit hosts),
;   and the 64-bit driver and host tool into the 64-bit Program Files,
;   registered with the native regsvr32 (for 64-bit hosts);
; - on 32-bit Windows only the 32-bit ones, into Program Files.
; If either registration fails, everything of both is taken away again
; (files, folders, registration) and the installer ends with exit code 3.
; An entry in the list of installed programs points at one uninstaller,
; which removes the registrations, every file and every key of both.
; Built by `make dist`; makensis gets VERSION, PRODUCT, PUBLISHER, FOLDER and
; DLL (the product's version and names, from resources/Product.h), SOURCE_DIR
; (the folder with the 32-bit DLL and host tool), SOURCE_DIR64 (the same for
; the 64-bit build) and OUTFILE on its command line.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef PRODUCT
  !error "PRODUCT is not defined"
!endif
!ifndef PUBLISHER
  !error "PUBLISHER is not defined"
!endif
!ifndef FOLDER
  !error "FOLDER is not defined"
!endif
!ifndef DLL
  !error "DLL is not defined"
!endif
!ifndef SOURCE_DIR
  !error "SOURCE_DIR is not defined"
!endif
!ifndef SOURCE_DIR64
  !error "SOURCE_DIR64 is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Kelvane-Pro-ASIO-Setup.exe"
!endif

!define HOST "kelvane-host.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneProASIO"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The 32-bit folder; the 64-bit one is always $PROGRAMFILES64\${FOLDER}.
InstallDir "$PROGRAMFILES32\${FOLDER}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Var Dir64

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; regsvr32 [/u] on a DLL, silent; $0 is "0" only when the DLL's
; registration entry point succeeded. The installer is a 32-bit program:
; its system folder is the 32-bit one unless redirection is turned off,
; which makes the same path name the native (64-bit) regsvr32.
!macro Regsvr32 OPTIONS PATH NATIVE
  ClearErrors
  !if ${NATIVE} == 1
    ${DisableX64FSRedirection}
  !endif
  ExecWait '"$SYSDIR\regsvr32.exe" ${OPTIONS} "${PATH}"' $0
  !if ${NATIVE} == 1
    ${EnableX64FSRedirection}
  !endif
  IfErrors 0 +2
    StrCpy $0 "not run"
!macroend

; Takes away what the install made so far; the registrations first (each
; DLL removes only its own view's entries), then the files and folders.
!macro RemoveAll
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$Dir64\${DLL}"
    !insertmacro Regsvr32 "/u /s" "$Dir64\${DLL}" 1
    StrCmp $0 "0" +2
      DetailPrint "Unregistering $Dir64\${DLL} answered $0; removing it anyway"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${DLL}"
    !insertmacro Regsvr32 "/u /s" "$INSTDIR\${DLL}" 0
    StrCmp $0 "0" +2
      DetailPrint "Unregistering $INSTDIR\${DLL} answered $0; removing it anyway"
  ${EndIf}
  ; The folders may be the working directory; leave them first.
  SetOutPath "$TEMP"
  ${If} ${RunningX64}
    Delete "$Dir64\${DLL}"
    Delete "$Dir64\${HOST}"
    RMDir "$Dir64"
  ${EndIf}
  Delete "$INSTDIR\${DLL}"
  Delete "$INSTDIR\${HOST}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  ; Registration may have created the key that lists ASIO drivers, in
  ; either view; it goes only when no other driver is listed in it.
  SetRegView 64
  DeleteRegKey /ifempty HKLM "SOFTWARE\ASIO"
  SetRegView 32
  DeleteRegKey /ifempty HKLM "SOFTWARE\ASIO"
!macroend

Function .onInit
  StrCpy $Dir64 "$PROGRAMFILES64\${FOLDER}"
  ; On 32-bit Windows there is one Program Files folder.
  ${IfNot} ${RunningX64}
    StrCpy $INSTDIR "$PROGRAMFILES\${FOLDER}"
  ${EndIf}
FunctionEnd

Function un.onInit
  StrCpy $Dir64 "$PROGRAMFILES64\${FOLDER}"
FunctionEnd

Function Fail
  ; $1: which DLL, $0: what regsvr32 answered.
  DetailPrint "Registering $1 failed (regsvr32: $0)"
  !insertmacro RemoveAll
  MessageBox MB_OK|MB_ICONSTOP "The Kelvane Pro ASIO driver could not be registered: \
    $1 (regsvr32 answered $0). Nothing was installed." /SD IDOK
  SetErrorLevel 3
  Quit
FunctionEnd

Section "Driver"
  SetRegView 32
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}\${DLL}"
  File "${SOURCE_DIR}\${HOST}"
  !insertmacro Regsvr32 "/s" "$INSTDIR\${DLL}" 0
  StrCpy $1 "$INSTDIR\${DLL}"
  StrCmp $0 "0" +2
    Call Fail

  ${If} ${RunningX64}
    SetOutPath "$Dir64"
    File "/oname=${DLL}" "${SOURCE_DIR64}\${DLL}"
    File "/oname=${HOST}" "${SOURCE_DIR64}\${HOST}"
    !insertmacro Regsvr32 "/s" "$Dir64\${DLL}" 1
    StrCpy $1 "$Dir64\${DLL}"
    StrCmp $0 "0" +2
      Call Fail
  ${EndIf}

  SetOutPath "$INSTDIR"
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
  !insertmacro RemoveAll
  SetRegView 32
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
