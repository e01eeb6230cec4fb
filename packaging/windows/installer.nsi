; The per-user installer of Orvessa翻译 for Windows 10/11 (NSIS 3, Unicode).
; Made by pack.sh from the installed layout; needs these defines:
;   VERSION  the program's version (x.y.z)     STAGE    the installed layout
;   OUTFILE  the installer to write             ICON     the program's .ico
;   FILES    installer-files.nsh: the commands that install each file of the
;            layout and those that delete each of them and their folders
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
;
; It deletes only what it wrote. A typed folder is taken as it is (browsing
; appends the product folder, typing does not), so the installer takes only
; a folder that is empty, new or an earlier install of this program (it
; holds orvessa-installed-files.txt, the record each install writes of its
; files); any other folder (D:\ with a bin folder of its own) is refused.
; An upgrade deletes the files the earlier install recorded, the uninstaller
; those this version installed (its own list), and a folder only once it is
; empty: nothing is ever removed as a whole folder by name.
Target amd64-unicode  ; a 64-bit installer for the 64-bit programs (Unicode)
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include "${FILES}"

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
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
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

!define RECORD "orvessa-installed-files.txt"
!define RECORD_HEADER "# Orvessa installed files 1"
!define FOLDER_REFUSED "所选文件夹不是空的，也不是 ${PRODUCT} 以前的安装位置：$\r$\n$INSTDIR$\r$\n$\r$\n为免删除或覆盖其中的其他文件，请选择一个空文件夹或新文件夹。"

; $0 = 1 when $INSTDIR is an earlier install of this program: it holds the
; record, whose first line is the record's own header.
Function IsEarlierInstall
  Push $1
  Push $2
  StrCpy $0 0
  ClearErrors
  FileOpen $1 "$INSTDIR\${RECORD}" r
  IfErrors done
  FileRead $1 $2
  FileClose $1
  Call TrimLineEnd
  StrCmp $2 "${RECORD_HEADER}" 0 done
  StrCpy $0 1
  done:
  Pop $2
  Pop $1
FunctionEnd

; $2 without its line end (CR, LF).
Function TrimLineEnd
  Push $3
  loop:
    StrCpy $3 $2 1 -1
    StrCmp $3 "$\r" cut
    StrCmp $3 "$\n" cut
    Goto done
  cut:
    StrCpy $2 $2 -1
    Goto loop
  done:
  Pop $3
FunctionEnd

; $0 = 1 when $INSTDIR may take the program: it is missing, empty, or an
; earlier install.
Function IsFolderAcceptable
  Push $1
  Push $2
  StrCpy $0 1
  IfFileExists "$INSTDIR\*.*" 0 done  ; no folder: a new one
  Call IsEarlierInstall
  StrCmp $0 1 done
  StrCpy $0 1
  FindFirst $1 $2 "$INSTDIR\*.*"
  loop:
    StrCmp $2 "" close
    StrCmp $2 "." next
    StrCmp $2 ".." next
    StrCpy $0 0  ; something of someone else's
    Goto close
  next:
    FindNext $1 $2
    Goto loop
  close:
  FindClose $1
  done:
  Pop $2
  Pop $1
FunctionEnd

Function DirectoryLeave
  Push $0
  Call IsFolderAcceptable
  StrCmp $0 1 ok
  MessageBox MB_OK|MB_ICONSTOP "${FOLDER_REFUSED}"
  Pop $0
  Abort  ; stays on the folder page
  ok:
  Pop $0
FunctionEnd

; $2 = 1 when the record line $1 names a path inside the install folder:
; relative, no drive, no "..", no wildcard.
Function IsInsidePath
  Push $3
  Push $4
  StrCpy $2 0
  StrCmp $1 "" done
  StrCpy $3 $1 1
  StrCmp $3 "\" done
  StrCmp $3 "/" done
  StrCpy $4 0
  loop:
    StrCpy $3 $1 2 $4
    StrCmp $3 "" inside
    StrCmp $3 ".." done
    StrCpy $3 $1 1 $4
    StrCmp $3 ":" done
    StrCmp $3 "*" done
    StrCmp $3 "?" done
    IntOp $4 $4 + 1
    Goto loop
  inside:
  StrCpy $2 1
  done:
  Pop $4
  Pop $3
FunctionEnd

; An upgrade: deletes the files the earlier install recorded, then each
; recorded folder (a name ending in "\") that is empty by then.
Function RemoveRecordedFiles
  Push $0
  Push $1
  Push $2
  Push $3
  ClearErrors
  FileOpen $0 "$INSTDIR\${RECORD}" r
  IfErrors done
  FileRead $0 $1  ; the header
  loop:
    ClearErrors
    FileRead $0 $2
    IfErrors close
    Call TrimLineEnd
    StrCpy $1 $2
    Call IsInsidePath
    StrCmp $2 1 0 loop
    StrCpy $3 $1 1 -1
    StrCmp $3 "\" 0 +3
      RMDir "$INSTDIR\$1"
      Goto loop
    Delete "$INSTDIR\$1"
    Goto loop
  close:
  FileClose $0
  Delete "$INSTDIR\${RECORD}"
  done:
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "${PRODUCT}" SectionProgram
  SectionIn RO
  SetShellVarContext current
  ; A silent install (/D=) meets no folder page: the same check here.
  Call IsFolderAcceptable
  StrCmp $0 1 +3
    MessageBox MB_OK|MB_ICONSTOP "${FOLDER_REFUSED}" /SD IDOK
    Abort
  Call EnsureNotRunning
  ; An upgrade removes what the earlier install wrote, so no file of an
  ; older version stays behind.
  Call RemoveRecordedFiles
  Delete "$DESKTOP\${SHORTCUT}"
  !insertmacro INSTALL_FILES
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
  ; The files this version installed, then their folders once empty.
  !insertmacro UNINSTALL_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"  ; only when nothing of the user's is left in it
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
