; Windows installer of the Kelvane Pro ASIO driver, both builds in one:
; - on 64-bit Windows the 32-bit driver and host tool go into the 32-bit
;   Program Files, registered with the 32-bit regsvr32 (for 32-bit hosts),
;   and the 64-bit driver and host tool into the 64-bit Program Files,
;   registered with the native regsvr32 (for 64-bit hosts);
; - on 32-bit Windows only the 32-bit ones, into Program Files.
; If either registration fails, everything of both is taken away again
; (files, folders, registration) and the installer ends with exit code 3.
; The user guide goes beside each driver, and a Start-menu folder (for all
; users) holds the guide, the diagnostic report (the host tool's
; `diagnose --report`, of the host tool of the system's bitness) and the
; uninstaller; the finish page offers to open the guide. A silent install
; (/S) shows nothing and makes the same entries.
; An installed version is taken away first by its own uninstaller, which
; knows what that version made, wherever it was installed.
; An entry in the list of installed programs points at one uninstaller,
; which removes the registrations, every file, entry and key of both; the
; user's settings and reports stay.
; Built by `make dist`; makensis gets VERSION, PRODUCT, PUBLISHER, FOLDER and
; DLL (the product's version and names, from resources/Product.h), SOURCE_DIR
; (the folder with the 32-bit DLL and host tool), SOURCE_DIR64 (the same for
; the 64-bit build), GUIDE (the user guide's page) and OUTFILE on its
; command line.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "x64.nsh"
!include "MUI2.nsh"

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
!ifndef GUIDE
  !error "GUIDE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Kelvane-Pro-ASIO-Setup.exe"
!endif

!define HOST "kelvane-host.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneProASIO"
!searchreplace GUIDE_FILE "${DLL}" ".dll" "-Guide.html"
; The Start-menu folder and its entries (under $SMPROGRAMS, all users').
!define MENU_DIR "$SMPROGRAMS\${FOLDER}"
!define MENU_GUIDE "${FOLDER} user guide.lnk"
!define MENU_REPORT "${FOLDER} diagnostic report.lnk"
!define MENU_UNINSTALL "Uninstall ${FOLDER}.lnk"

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

!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\${GUIDE_FILE}"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the user guide"
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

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
  Delete "${MENU_DIR}\${MENU_GUIDE}"
  Delete "${MENU_DIR}\${MENU_REPORT}"
  Delete "${MENU_DIR}\${MENU_UNINSTALL}"
  RMDir "${MENU_DIR}"
  ; The folders may be the working directory; leave them first.
  SetOutPath "$TEMP"
  ${If} ${RunningX64}
    Delete "$Dir64\${DLL}"
    Delete "$Dir64\${HOST}"
    Delete "$Dir64\${GUIDE_FILE}"
    RMDir "$Dir64"
  ${EndIf}
  Delete "$INSTDIR\${DLL}"
  Delete "$INSTDIR\${HOST}"
  Delete "$INSTDIR\${GUIDE_FILE}"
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
  SetShellVarContext all
  StrCpy $Dir64 "$PROGRAMFILES64\${FOLDER}"
  ; On 32-bit Windows there is one Program Files folder.
  ${IfNot} ${RunningX64}
    StrCpy $INSTDIR "$PROGRAMFILES\${FOLDER}"
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  StrCpy $Dir64 "$PROGRAMFILES64\${FOLDER}"
FunctionEnd

; An installed version (this one or an older one) is removed by its own
; uninstaller, run in place (_?=) so that it is waited for; it cannot delete
; itself there, so its file and folder go afterwards.
Function RemovePrevious
  SetRegView 32
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 != ""
  ${AndIf} ${FileExists} "$R0\${UNINSTALLER}"
    DetailPrint "Removing the installed version in $R0"
    ClearErrors
    ExecWait '"$R0\${UNINSTALLER}" /S _?=$R0' $R1
    ${If} ${Errors}
    ${OrIf} $R1 != 0
      DetailPrint "Its uninstaller answered $R1; installing over it"
    ${EndIf}
    Delete "$R0\${UNINSTALLER}"
    RMDir "$R0"
  ${EndIf}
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
  Call RemovePrevious
  SetRegView 32
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}\${DLL}"
  File "${SOURCE_DIR}\${HOST}"
  File "/oname=${GUIDE_FILE}" "${GUIDE}"
  !insertmacro Regsvr32 "/s" "$INSTDIR\${DLL}" 0
  StrCpy $1 "$INSTDIR\${DLL}"
  StrCmp $0 "0" +2
    Call Fail

  ${If} ${RunningX64}
    SetOutPath "$Dir64"
    File "/oname=${DLL}" "${SOURCE_DIR64}\${DLL}"
    File "/oname=${HOST}" "${SOURCE_DIR64}\${HOST}"
    File "/oname=${GUIDE_FILE}" "${GUIDE}"
    !insertmacro Regsvr32 "/s" "$Dir64\${DLL}" 1
    StrCpy $1 "$Dir64\${DLL}"
    StrCmp $0 "0" +2
      Call Fail
  ${EndIf}

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The report runs the host tool of the system's bitness, as most
  ; recording programs on it are; its report lists the drivers of both.
  CreateDirectory "${MENU_DIR}"
  CreateShortCut "${MENU_DIR}\${MENU_GUIDE}" "$INSTDIR\${GUIDE_FILE}"
  ${If} ${RunningX64}
    CreateShortCut "${MENU_DIR}\${MENU_REPORT}" "$Dir64\${HOST}" "diagnose --report" \
      "$Dir64\${HOST}" 0 SW_SHOWNORMAL "" "Write a diagnostic report of the driver and open it"
  ${Else}
    CreateShortCut "${MENU_DIR}\${MENU_REPORT}" "$INSTDIR\${HOST}" "diagnose --report" \
      "$INSTDIR\${HOST}" 0 SW_SHOWNORMAL "" "Write a diagnostic report of the driver and open it"
  ${EndIf}
  CreateShortCut "${MENU_DIR}\${MENU_UNINSTALL}" "$INSTDIR\${UNINSTALLER}"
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
