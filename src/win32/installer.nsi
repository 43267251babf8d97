; "Orvanta Launcher Setup.exe": a per-user install (no administrator rights)
; into %LOCALAPPDATA%\Programs\Orvanta Launcher, with a Start-menu shortcut,
; an optional desktop shortcut and an entry in Apps & features. The games'
; install folders lie beside it under %LOCALAPPDATA%; the uninstaller removes
; them only when the player asks for it. Built by the Windows build's
; `installer` target, which defines VERSION, PUBLISHER, LAUNCHER_EXE,
; STARTER_EXE, ICON, WIZARD_BITMAP, OUTFILE and SIGN_HOOK.
;
; The folder: the starter as "Orvanta Launcher.exe" at the top (what the
; shortcuts start; the launcher's own update never replaces it), the window
; program in versions\VERSION\, and versions\current naming that folder. The
; launcher's own update adds a folder per version and renames a new
; "current" over the old one.
;
; Command line, besides NSIS's own /S (silent) and /D=FOLDER (last):
;   Setup:         /DESKTOPSHORTCUT  also a desktop shortcut (a silent install
;                                    makes none unless asked, or unless an
;                                    earlier install made one; the finish
;                                    page offers it ticked on a first
;                                    install)
;   Uninstall.exe: /REMOVEGAMES      also the games' folders (a silent
;                                    uninstall keeps them unless asked)
; A 64-bit installer for the 64-bit program (it also runs where no 32-bit
; subsystem is installed).
Target amd64-unicode
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define PRODUCT "Orvanta Launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvantaLauncher"
; Held by a running launcher (LAUNCHER_INSTANCE_MUTEX in the platform layer).
!define INSTANCE_MUTEX "Local\OrvantaLauncher.Instance"
; The games' folders under %LOCALAPPDATA% (the launcher's catalogue).
!define GAME_FOLDER_1 "Orvanta Racing Reborn"
!define GAME_FOLDER_2 "Orvanta Brimlo Reborn"
; What the launcher keeps for itself under %LOCALAPPDATA%: the verified state
; of the folders it checked (updater/catalogue.h, LAUNCHER_DATA_FOLDER).
!define LAUNCHER_DATA "Orvanta Launcher"
; The launcher's version folders and the file that names the current one
; (updater/self_update/launcher_folders.h).
!define VERSIONS "versions"
!define CURRENT "current"
; The launcher's identity on the taskbar (LAUNCHER_APP_ID in the platform
; layer), which its window and the starter claim too.
!define APP_ID "Orvanta.Launcher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; Setup run again installs where the first one did; /D= still says otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

; The uninstaller is made while the installer is compiled and packed into it:
; the hook signs it there when the installer is being signed (it does
; nothing otherwise).
!ifdef SIGN_HOOK
!uninstfinalize '"${SIGN_HOOK}" --uninstaller "%1"' = 0
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
; The finish page's picture in the launcher's look (assets/art/render.sh):
; the build names it; a makensis run without it finds it in the sources.
!ifndef WIZARD_BITMAP
  !define WIZARD_BITMAP "${__FILEDIR__}/../../assets/installer_wizard.bmp"
!endif
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"

; ---- The pages ----
; The folder, the files, and the finish page, where the desktop shortcut is
; a box beside "Start Orvanta Launcher" (no page of components for one item).
; Every page sets the window's title itself: the installer system's pages
; add a blank to it.
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW TitleWithoutBlank
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW TitleWithoutBlank
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!define MUI_FINISHPAGE_SHOWREADME ""
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Desktop shortcut"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION KeepDesktopShortcut
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FinishLeave
!insertmacro MUI_PAGE_FINISH

; The uninstaller's pages name the version that is installed now, which the
; launcher's own update keeps in the entry, not the one of this Setup.
!define MUI_CUSTOMFUNCTION_UNGUIINIT un.ShowInstalledVersion
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.TitleWithoutBlank
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "The games stay installed unless you tick them here."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.TitleWithoutBlank
!insertmacro MUI_UNPAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.TitleWithoutBlank
!insertmacro MUI_UNPAGE_INSTFILES
; ---- end of the pages ----

!insertmacro MUI_LANGUAGE "English"

; Waits until no launcher runs: one holding its mutex (in this session), or
; one whose program file in $INSTDIR is open (an older launcher, another
; session). Asks the player to close it; Cancel, and a silent run that meets
; a running launcher, end with exit code 2 and nothing changed.
!macro CLOSE_LAUNCHER_FIRST un
; $1 becomes "running" when the program file $3 is there and cannot be
; opened for writing.
Function ${un}IsFileRunning
  ${If} ${FileExists} $3
    ClearErrors
    FileOpen $4 $3 a
    ${If} ${Errors}
      StrCpy $1 "running"
    ${Else}
      FileClose $4
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${un}CloseLauncherFirst
  ${Do}
    StrCpy $1 ""
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
      StrCpy $1 "running"
    ${Else}
      ; The running program cannot be opened for writing; a renamed-aside
      ; one left by an update of an earlier launcher may be the running one.
      ${ForEach} $2 0 1 + 1
        ${If} $2 == 0
          StrCpy $3 "$INSTDIR\${PRODUCT}.exe"
        ${Else}
          StrCpy $3 "$INSTDIR\${PRODUCT}.old-update"
        ${EndIf}
        Call ${un}IsFileRunning
      ${Next}
      ; The window program of every version folder.
      ClearErrors
      FindFirst $5 $6 "$INSTDIR\${VERSIONS}\*"
      ${DoUntil} ${Errors}
        ${If} $6 != "."
        ${AndIf} $6 != ".."
          StrCpy $3 "$INSTDIR\${VERSIONS}\$6\${PRODUCT}.exe"
          Call ${un}IsFileRunning
        ${EndIf}
        ClearErrors
        FindNext $5 $6
      ${Loop}
      FindClose $5
    ${EndIf}
    ${If} $1 == ""
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close its window, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_LAUNCHER_FIRST ""
!insertmacro CLOSE_LAUNCHER_FIRST "un."

Section "-Program" SecProgram
  Call CloseLauncherFirst
  SetOutPath "$INSTDIR"
  File "/oname=${PRODUCT}.exe" "${STARTER_EXE}"
  Call InstallVersionFolder
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The games start with their own folder as working folder; the shortcut
  ; gives the launcher its own.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PRODUCT}.exe" "" "$INSTDIR\${PRODUCT}.exe" 0
  Push "$SMPROGRAMS\${PRODUCT}.lnk"
  Call ShortcutAppId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${PRODUCT}.exe$\",0"
  ; The launcher writes its own version here after it has updated itself.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\Uninstall.exe$\""
  ; In place (_?=): otherwise the uninstaller hands over to a copy of itself
  ; and ends with 0 at once, whatever the copy then does; run so, it ends
  ; with the real outcome (2 while the launcher runs) and moves itself out of
  ; the folder at its end.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\Uninstall.exe$\" /S _?=$INSTDIR"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PRODUCT}.exe" "" "$INSTDIR\${PRODUCT}.exe" 0
  Push "$DESKTOP\${PRODUCT}.lnk"
  Call ShortcutAppId
SectionEnd

; Unticked on a Setup run again: the shortcut of the earlier install goes.
Section "-Desktop shortcut unticked"
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${PRODUCT}.lnk"
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  ; The desktop shortcut: ticked for a player who installs for the first
  ; time through the pages, as the player left it when Setup runs again
  ; (over an entry of an earlier install), and only when asked for a silent
  ; install.
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
  ${AndIfNot} ${Silent}
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
  ${If} ${FileExists} "$DESKTOP\${PRODUCT}.lnk"
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOPSHORTCUT" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

; The window program into the folder of its version, and "current" naming
; it: written beside and renamed over the old one, so that a start never
; meets a "current" half written.
Function InstallVersionFolder
  SetOutPath "$INSTDIR\${VERSIONS}\${VERSION}"
  File "/oname=${PRODUCT}.exe" "${LAUNCHER_EXE}"
  SetOutPath "$INSTDIR"
  FileOpen $0 "$INSTDIR\${VERSIONS}\${CURRENT}.new" w
  FileWrite $0 "${VERSION}"
  FileClose $0
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${VERSIONS}\${CURRENT}.new", w "$INSTDIR\${VERSIONS}\${CURRENT}", i 1) i .r0'
  ; What an update of an earlier launcher, which replaced its program in
  ; place, left at the top.
  Delete "$INSTDIR\${PRODUCT}.old-update"
  Delete "$INSTDIR\${PRODUCT}.part"
FunctionEnd

; Gives the shortcut whose path is on the stack the launcher's AppUserModelID
; (through the shell link's property store, with NSIS's own System plug-in),
; so that the shortcuts, the running window and a taskbar pin made from it
; are one program to Windows. A shortcut whose store cannot be had or written
; stays as CreateShortCut made it (wine's takes the id and keeps nothing).
Function ShortcutAppId
  Exch $R0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r1 ""
  ${If} $1 P<> 0
    ${IUnknown::QueryInterface} $1 '("${IID_IPersistFile}",.r2)'
    ${If} $2 P<> 0
      ${IPersistFile::Load} $2 '("$R0",${STGM_READWRITE}).r3'
      ${IUnknown::QueryInterface} $1 '("${IID_IPropertyStore}",.r4)'
      ${If} $3 = 0
      ${AndIf} $4 P<> 0
        System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r5'
        System::Call '*(&w64 "${APP_ID}")p.r8'
        System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,p r8)p.r6'
        ${IPropertyStore::SetValue} $4 '($5,$6).r7'
        ${If} $7 = 0
          ${IPropertyStore::Commit} $4 ".r7"
          ${IPersistFile::Save} $2 '("$R0",1).r7'
        ${EndIf}
        System::Free $5
        System::Free $6
        System::Free $8
      ${EndIf}
      !insertmacro ComHlpr_SafeRelease $4
      ${IUnknown::Release} $2 ""
    ${EndIf}
    ${IUnknown::Release} $1 ""
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $R0
FunctionEnd

Function StartLauncher
  ; The launcher's working folder is its own, as from the shortcut.
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${PRODUCT}.exe"'
FunctionEnd

; ---- The pages' functions ----
; The desktop shortcut through the pages: the install makes it (the section
; above, so that it is made in one place), and the finish page's box, ticked
; as .onInit chose, keeps it or takes it away again. A silent install has no
; pages: there the section's choice stands.
Var DesktopShortcutBox

Function DirectoryPre
  ${If} ${SectionIsSelected} ${SecDesktop}
    StrCpy $DesktopShortcutBox ${BST_CHECKED}
  ${Else}
    StrCpy $DesktopShortcutBox ${BST_UNCHECKED}
  ${EndIf}
  !insertmacro SelectSection ${SecDesktop}
FunctionEnd

Function FinishShow
  Call TitleWithoutBlank
  SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} $DesktopShortcutBox 0
FunctionEnd

Function FinishLeave
  SendMessage $mui.FinishPage.ShowReadme ${BM_GETCHECK} 0 0 $0
  ${If} $0 <> ${BST_CHECKED}
    Delete "$DESKTOP\${PRODUCT}.lnk"
  ${EndIf}
FunctionEnd

; Ticked: the install made the shortcut already.
Function KeepDesktopShortcut
FunctionEnd

Function TitleWithoutBlank
  SendMessage $HWNDPARENT ${WM_SETTEXT} 0 "STR:$(^SetupCaption)"
FunctionEnd

Function un.TitleWithoutBlank
  SendMessage $HWNDPARENT ${WM_SETTEXT} 0 "STR:$(^UninstallCaption)"
FunctionEnd
; ---- end of the pages' functions ----

Section "-un.Program"
  ; While the program is there the entry stays, so that the player can
  ; uninstall again once it is closed.
  Delete "$INSTDIR\${PRODUCT}.exe"
  ${If} ${FileExists} "$INSTDIR\${PRODUCT}.exe"
    MessageBox MB_OK|MB_ICONSTOP \
      "$INSTDIR\${PRODUCT}.exe cannot be removed while it is in use. Close it and uninstall again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Every version folder: the launcher's own, whatever its releases held.
  RMDir /r "$INSTDIR\${VERSIONS}"
  ${If} ${FileExists} "$INSTDIR\${VERSIONS}\*.*"
    MessageBox MB_OK|MB_ICONSTOP \
      "$INSTDIR\${VERSIONS} cannot be removed while a file in it is in use. Close it and uninstall again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Left by an update of an earlier launcher's own file while it ran.
  Delete "$INSTDIR\*.old-update"
  ; What the launcher's own update leaves beside it: its log, its folder lock and
  ; (an earlier launcher's) the part file of an interrupted download of the program.
  Delete "$INSTDIR\${PRODUCT}.log"
  Delete "$INSTDIR\.ovr_lock"
  Delete "$INSTDIR\${PRODUCT}.part"
  Delete "$INSTDIR\Uninstall.exe"
  ${If} ${FileExists} "$INSTDIR\Uninstall.exe"
    ; Run in place (_?=), this file is in use until this process ends: a copy
    ; of it in the temporary folder (where the copy that an uninstaller
    ; otherwise runs from stays too) waits for that end, then removes it and
    ; the folder.
    GetTempFileName $0
    CopyFiles /SILENT "$EXEPATH" $0
    System::Call 'kernel32::GetCurrentProcessId() i .r1'
    Exec '"$0" /S /WAITFOR=$1 _?=$INSTDIR'
  ${EndIf}
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The verified state of the folders the launcher checked goes with it: a
  ; record of files, not a player's data (a launcher installed again reads
  ; the games once more).
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 != ""
    RMDir /r "$0\${LAUNCHER_DATA}\verified"
    RMDir "$0\${LAUNCHER_DATA}"
  ${EndIf}
SectionEnd

Section /o "un.The games' folders (their installed files)" SecUnGames
  ; Where the launcher puts them: under LOCALAPPDATA as the launcher reads it.
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 != ""
    RMDir /r "$0\${GAME_FOLDER_1}"
    RMDir /r "$0\${GAME_FOLDER_2}"
  ${EndIf}
SectionEnd

Function un.ShowInstalledVersion
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    GetDlgItem $1 $HWNDPARENT 1028
    SendMessage $1 ${WM_SETTEXT} 0 "STR:${PRODUCT} $0"
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ; The copy that removes an uninstaller run in place once it has ended.
  ClearErrors
  ${GetOptions} $0 "/WAITFOR=" $1
  ${IfNot} ${Errors}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $1) p .r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 60000)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    SetErrorLevel 0
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/REMOVEGAMES" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnGames}
  ${EndIf}
  Call un.CloseLauncherFirst
FunctionEnd
