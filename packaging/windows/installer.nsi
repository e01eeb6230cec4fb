; The per-user installer of Orvessa翻译 for Windows 10/11 (NSIS 3, Unicode).
; Made by pack.sh from the installed layout; needs these defines:
;   VERSION  the program's version (x.y.z)     STAGE    the installed layout
;   OUTFILE  the installer to write             ICON     the program's .ico
;   SIGN     (optional) a command that signs the file named by %1, for the
;            uninstaller that NSIS writes while it builds the installer
; It installs without administrator rights into the user's programs folder
; (%LOCALAPPDATA%\Programs\Orvessa), keeping the layout the programs expect
; (bin\ with the programs, share\orvessa\quilmar\ with the pages beside it),
; adds a Start-menu shortcut, optionally a desktop one, and registers itself
; with the system's list of installed apps (HKCU). Installing over an
; installed copy replaces it. The uninstaller removes the program, the
; shortcuts and the registration; the token file under
; %LOCALAPPDATA%\Corvantis is the user's and stays.
Target amd64-unicode  ; a 64-bit installer for the 64-bit programs (Unicode)
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh

!define PRODUCT "Orvessa翻译"
!define PUBLISHER "Orvessa"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvessa"
!define SHORTCUT "${PRODUCT}.lnk"

!ifdef SIGN
!uninstfinalize '${SIGN}'
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Orvessa"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "© ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\start_local.exe"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Windows keeps a running program's file open: ask the user to quit it
; first (a silent run gives up).
!macro ENSURE_NOT_RUNNING un
Function ${un}EnsureNotRunning
  Push $0
  Push $1
  StrCpy $1 "$INSTDIR\bin\start_local.exe"
  Call ${un}WaitUntilFree
  StrCpy $1 "$INSTDIR\bin\quilmar_server.exe"
  Call ${un}WaitUntilFree
  Pop $1
  Pop $0
FunctionEnd
Function ${un}WaitUntilFree
  retry:
    IfFileExists $1 0 free
    ClearErrors
    FileOpen $0 $1 a
    IfErrors 0 close
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} 正在运行。请先退出它（窗口中的“退出”），再点“重试”。" /SD IDCANCEL IDRETRY retry
    Abort
  close:
    FileClose $0
  free:
FunctionEnd
!macroend
!insertmacro ENSURE_NOT_RUNNING ""
!insertmacro ENSURE_NOT_RUNNING "un."

Section "${PRODUCT}" SectionProgram
  SectionIn RO
  SetShellVarContext current
  Call EnsureNotRunning
  ; An upgrade replaces the program's own folders, so no file of an older
  ; version stays behind.
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\licenses"
  Delete "$DESKTOP\${SHORTCUT}"
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$INSTDIR\bin"  ; the shortcuts' working folder
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\bin\start_local.exe" "" "$INSTDIR\bin\start_local.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\start_local.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SectionProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "桌面快捷方式" SectionDesktop
  SetShellVarContext current
  SetOutPath "$INSTDIR\bin"
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\bin\start_local.exe" "" "$INSTDIR\bin\start_local.exe" 0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EnsureNotRunning
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"  ; only when nothing of the user's is left in it
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
