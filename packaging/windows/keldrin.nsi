; Keldrin's installer and its uninstaller (NSIS 3, 64-bit stub). The Windows build runs
;   makensis -DVERSION=<project version> -DKELDRIN_EXE=... -DKELDRIN_OPEN=... -DICON=... -DSIGN=...
;            -DOUTFILE=... keldrin.nsi
;
; The installer puts keldrin.exe, the Start-menu launcher keldrin-open.exe and uninstall.exe into
; %ProgramFiles%\Keldrin, whose inherited rights let only administrators and the system write
; there: the service runs as LocalSystem from that folder, and keldrin.exe refuses to install the
; service from anywhere else. Then it lets keldrin.exe install and start the service, and adds the
; Start-menu entry and the Apps & features entry. Over an existing installation (an update) it
; moves the running keldrin.exe aside (Windows lets a running program's file be renamed, not
; replaced), puts the new one in its place, and lets it restart the service: a password guards
; against stopping the service by hand, not against this, and protection is off only for the
; moment of the restart. The data folder (password, custom sites, remembered policy values) is
; never touched.
;
; The uninstaller asks keldrin.exe whether uninstalling is allowed (not while protection is on
; with a password), lets it remove the service and undo its blocking, then removes the files, the
; two entries and the data folder.
;
; Silent with /S; the exit code is 0 on success, 1 on failure, 2 when uninstalling is refused.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true
ManifestLongPathAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Keldrin"

Name "Keldrin"
OutFile "${OUTFILE}"
; Fixed: keldrin.exe installs the service only from here, so there is no folder page.
InstallDir "$PROGRAMFILES64\Keldrin"
BrandingText "Keldrin ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; Signed when the build is given a certificate (see sign.sh), otherwise left as they are.
!finalize '"${SIGN}" "%1"'
!uninstfinalize '"${SIGN}" "%1"'

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

Var Update ; 1 when installing over an existing installation
Var Failed ; 1 when the uninstaller could not undo everything

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Keldrin keeps distracting and adult websites out of every browser on this PC and closes games and other blocked programs as soon as they start.$\r$\n$\r$\nIt is installed into $INSTDIR and runs as a Windows service. Open its settings from the Start menu (Keldrin).$\r$\n$\r$\nAn update keeps your password and your own sites."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Open Keldrin's settings"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenAsUser
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Keldrin"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Keldrin"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Keldrin setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Keldrin"

; The manifest asks for administrator rights; without them (UAC off, a standard account) nothing
; here would work, so say so rather than fail half-way.
!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Please run this as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

; Removes the program's files and its folder. A program that has just ended may keep its file
; in use for a moment, so this tries for up to 5 seconds.
!macro RemoveProgramFiles
  StrCpy $2 0
  ${Do}
    Delete "$INSTDIR\keldrin.exe"
    Delete "$INSTDIR\keldrin-open.exe"
    Delete "$INSTDIR\keldrin.exe.old"
    Delete "$INSTDIR\keldrin-open.exe.old"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ${OrIf} $2 >= 10
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    Sleep 500
  ${Loop}
!macroend

; Stops uninstalling, leaving everything in place, with keldrin.exe's sentence in $1.
!macro RefuseUninstall
  DetailPrint "$1"
  MessageBox MB_OK|MB_ICONEXCLAMATION "$1" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

; Moves a program file that may be running out of the way: $0 is its name in $INSTDIR. An
; older one moved aside before is deleted first when its program has ended.
Function MoveAside
  Delete "$INSTDIR\$0.old"
  ClearErrors
  Rename "$INSTDIR\$0" "$INSTDIR\$0.old"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Keldrin's $0 cannot be replaced. Please restart Windows and run the installer again." /SD IDOK
    SetErrorLevel 1
    Abort
  ${EndIf}
FunctionEnd

; Deletes the files moved aside, once the old programs have ended (up to 10 seconds).
Function DeleteMovedAside
  StrCpy $1 0
  ${Do}
    Delete "$INSTDIR\keldrin.exe.old"
    Delete "$INSTDIR\keldrin-open.exe.old"
    ${IfNot} ${FileExists} "$INSTDIR\*.old"
    ${OrIf} $1 >= 20
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    Sleep 500
  ${Loop}
FunctionEnd

; The installer runs as administrator, and so would a browser it started. Explorer runs as the
; user: let it open the Start-menu entry.
Function OpenAsUser
  Exec '"$WINDIR\explorer.exe" "$SMPROGRAMS\Keldrin.lnk"'
FunctionEnd

Section "Keldrin"
  SetOutPath "$INSTDIR"
  StrCpy $Update 0
  ${If} ${FileExists} "$INSTDIR\keldrin.exe"
    StrCpy $Update 1
    StrCpy $0 "keldrin.exe"
    Call MoveAside
    ${If} ${FileExists} "$INSTDIR\keldrin-open.exe"
      StrCpy $0 "keldrin-open.exe"
      Call MoveAside
    ${EndIf}
  ${EndIf}

  File "/oname=keldrin.exe" "${KELDRIN_EXE}"
  File "/oname=keldrin-open.exe" "${KELDRIN_OPEN}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Creates (or updates) the service and starts it; over an update it restarts the running
  ; service, which comes back with the new program and the state it had.
  DetailPrint "Installing the Keldrin service..."
  nsExec::ExecToStack '"$INSTDIR\keldrin.exe" install'
  Pop $0 ; exit code, or "error" when it could not be started
  Pop $1 ; what it printed
  ${If} $0 != 0
    ${If} $Update == 0
      ; Nothing of a failed first installation stays behind.
      SetOutPath "$TEMP"
      !insertmacro RemoveProgramFiles
    ${EndIf}
    DetailPrint "$1"
    MessageBox MB_OK|MB_ICONSTOP "Keldrin could not be installed.$\r$\n$\r$\n$1" /SD IDOK
    SetErrorLevel 1
    Abort
  ${EndIf}
  ${If} $Update == 1
    Call DeleteMovedAside
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\Keldrin.lnk" "$INSTDIR\keldrin-open.exe" "" \
    "$INSTDIR\keldrin-open.exe" 0 SW_SHOWNORMAL "" "Open Keldrin's settings"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Keldrin"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Keldrin"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\keldrin.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0 ; in KiB
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

Section "Uninstall"
  StrCpy $Failed 0
  ${If} ${FileExists} "$INSTDIR\keldrin.exe"
    ; Refused with exit code 2 while a password guards protection; the refusal is kept among
    ; the events the page shows.
    DetailPrint "Removing the Keldrin service and undoing its blocking..."
    nsExec::ExecToStack '"$INSTDIR\keldrin.exe" uninstall'
    Pop $0
    Pop $1
    ${If} $0 == 2
      !insertmacro RefuseUninstall
    ${ElseIf} $0 != 0
      ; The service is gone already: go on, so that as much as possible is removed.
      DetailPrint "$1"
      MessageBox MB_OK|MB_ICONEXCLAMATION "Keldrin could not undo all of its changes.$\r$\n$\r$\n$1" /SD IDOK
      StrCpy $Failed 1
    ${EndIf}
  ${EndIf}

  SetOutPath "$TEMP"
  !insertmacro RemoveProgramFiles
  Delete "$SMPROGRAMS\Keldrin.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; The data folder: state, page token and log. (All users' $APPDATA is ProgramData.)
  ${If} $APPDATA != ""
    RMDir /r "$APPDATA\Keldrin"
  ${EndIf}
  ${If} $Failed == 1
    SetErrorLevel 1
  ${EndIf}
SectionEnd
