; The Windows setup of Vardok, built on Debian by the Windows build (CMakeLists.txt):
;   makensis -DVERSION=1.0.0 -DEXE=vardok.exe -DINI=vardok.ini -DOPENAPI=openapi.yaml
;            -DOUTFILE=vardok-1.0.0-setup.exe vardok.nsi
; Installs vardok.exe into Program Files\Vardok, a sample vardok.ini where there is none,
; registers the service through vardok.exe --install-service and an uninstaller.
; Silent: /S [/ACCOUNT=DOMAIN\user /PASSWORD=...] [/D=folder]; the uninstaller: /S [/PURGE].

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!define SERVICE "Vardok"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vardok"
; SERVICE_STATUS.dwCurrentState
!define STOPPED 1
!define RUNNING 4

Name "Vardok ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Vardok"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "Vardok ${VERSION}"

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Var Account
Var Password
Var Upgrade       ; 1: the service is registered already (an upgrade or a repair)
Var Purge         ; uninstaller: 1 removes the settings, logs and DBConnect.db as well
Var Dialog
Var SystemRadio
Var UserRadio
Var AccountField
Var PasswordField
Var PurgeBox

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
Page custom AccountPage AccountPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\vardok.ini"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(OpenSettings)"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString AccountTitle ${LANG_ENGLISH} "Service account"
LangString AccountTitle ${LANG_RUSSIAN} "Учётная запись службы"
LangString AccountText ${LANG_ENGLISH} "The account the Vardok service runs under."
LangString AccountText ${LANG_RUSSIAN} "Учётная запись, от имени которой работает служба Vardok."
LangString AccountSystem ${LANG_ENGLISH} "Local System"
LangString AccountSystem ${LANG_RUSSIAN} "Локальная система (LocalSystem)"
LangString AccountUser ${LANG_ENGLISH} "This account:"
LangString AccountUser ${LANG_RUSSIAN} "Эта учётная запись:"
LangString AccountName ${LANG_ENGLISH} "Account (DOMAIN\user):"
LangString AccountName ${LANG_RUSSIAN} "Имя (ДОМЕН\пользователь):"
LangString AccountPassword ${LANG_ENGLISH} "Password:"
LangString AccountPassword ${LANG_RUSSIAN} "Пароль:"
LangString AccountMissing ${LANG_ENGLISH} "Enter the account, or choose Local System."
LangString AccountMissing ${LANG_RUSSIAN} "Укажите учётную запись или выберите локальную систему."
LangString OpenSettings ${LANG_ENGLISH} "Open vardok.ini to set the database"
LangString OpenSettings ${LANG_RUSSIAN} "Открыть vardok.ini, чтобы указать базу данных"
LangString Stopping ${LANG_ENGLISH} "Stopping the service ${SERVICE}..."
LangString Stopping ${LANG_RUSSIAN} "Останавливаю службу ${SERVICE}..."
LangString Starting ${LANG_ENGLISH} "Starting the service ${SERVICE}..."
LangString Starting ${LANG_RUSSIAN} "Запускаю службу ${SERVICE}..."
LangString Registering ${LANG_ENGLISH} "Registering the service ${SERVICE}..."
LangString Registering ${LANG_RUSSIAN} "Регистрирую службу ${SERVICE}..."
LangString RegisterFailed ${LANG_ENGLISH} "vardok.exe --install-service failed with exit code"
LangString RegisterFailed ${LANG_RUSSIAN} "vardok.exe --install-service завершилась с кодом"
LangString StartFailed ${LANG_ENGLISH} "The service did not start; see the log folder. Exit code"
LangString StartFailed ${LANG_RUSSIAN} "Служба не запустилась, см. папку log. Код"
LangString NotConfigured ${LANG_ENGLISH} "Set [db] password (and the server) in vardok.ini, then: sc start ${SERVICE}"
LangString NotConfigured ${LANG_RUSSIAN} "Укажите [db] password (и сервер) в vardok.ini, затем: sc start ${SERVICE}"
LangString Locked ${LANG_ENGLISH} "vardok.exe is still in use:"
LangString Locked ${LANG_RUSSIAN} "vardok.exe всё ещё занят:"
LangString PurgeText ${LANG_ENGLISH} "Also delete vardok.ini, the logs and DBConnect.db"
LangString PurgeText ${LANG_RUSSIAN} "Удалить также vardok.ini, журналы и DBConnect.db"
LangString PurgeTitle ${LANG_ENGLISH} "Settings and logs"
LangString PurgeTitle ${LANG_RUSSIAN} "Настройки и журналы"
LangString PurgeSubtitle ${LANG_ENGLISH} "They are kept for a later installation unless you choose otherwise."
LangString PurgeSubtitle ${LANG_RUSSIAN} "Они сохраняются для следующей установки, если не выбрано иное."

; ---- the service, through the service control manager's own calls -------------------------

; Pushes the service's state: 0 when it is not registered, else SERVICE_STATUS.dwCurrentState.
; Uses $6 to $9.
!macro ServiceState UN
Function ${UN}ServiceState
  StrCpy $9 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r6'
  ${If} $6 P<> 0
    System::Call 'advapi32::OpenServiceW(p r6, w "${SERVICE}", i 4) p.r7'
    ${If} $7 P<> 0
      System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p.r8'
      System::Call 'advapi32::QueryServiceStatus(p r7, p r8) i'
      System::Call '*$8(i, i .r9)'
      System::Free $8
      System::Call 'advapi32::CloseServiceHandle(p r7)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r6)'
  ${EndIf}
  Push $9
FunctionEnd
!macroend
!insertmacro ServiceState ""
!insertmacro ServiceState "un."

; Waits (up to 2 minutes) until the state is $R9; pushes the last state seen.
!macro WaitForState UN
Function ${UN}WaitForState
  Push $R0
  Push $R1
  StrCpy $R1 0
  ${Do}
    Call ${UN}ServiceState
    Pop $R0
    ${If} $R0 == $R9
    ${OrIf} $R0 == 0
      ${Break}
    ${EndIf}
    ; a start that failed ends stopped as well
    ${If} $R9 == ${RUNNING}
    ${AndIf} $R0 == ${STOPPED}
    ${AndIf} $R1 > 2
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 240
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro WaitForState ""

; Stops the service gracefully and waits for it (the program can be replaced afterwards).
Function StopService
  DetailPrint "$(Stopping)"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p.r1'
  System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p.r2'
  System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'
  System::Free $2
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  System::Call 'advapi32::CloseServiceHandle(p r0)'
  StrCpy $R9 ${STOPPED}
  Call WaitForState
  Pop $0
FunctionEnd

; Starts the service and waits until it runs; says so when it stopped instead.
Function StartService
  DetailPrint "$(Starting)"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x14) p.r1'
  System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i'
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  System::Call 'advapi32::CloseServiceHandle(p r0)'
  StrCpy $R9 ${RUNNING}
  Call WaitForState
  Pop $0
  ${If} $0 != ${RUNNING}
    DetailPrint "$(StartFailed) $0"
    MessageBox MB_ICONEXCLAMATION|MB_OK "$(StartFailed) $0" /SD IDOK
  ${EndIf}
FunctionEnd

; Waits until the file can be written: a stopped service's process may hold it a moment longer.
!macro WaitWritable UN
Function ${UN}WaitWritable
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    ${IfNot} ${FileExists} $0
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $1 $0 a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 60
      DetailPrint "$(Locked) $0"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WaitWritable ""
!insertmacro WaitWritable "un."

; ---- installer --------------------------------------------------------------------------------

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ACCOUNT=" $Account
  ${If} ${Errors}
    StrCpy $Account ""
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/PASSWORD=" $Password
  ${If} ${Errors}
    StrCpy $Password ""
  ${EndIf}
  StrCpy $Upgrade 0
  Call ServiceState
  Pop $0
  ${If} $0 != 0
    StrCpy $Upgrade 1
  ${EndIf}
FunctionEnd

Function SkipOnUpgrade
  ${If} $Upgrade == 1
    Abort
  ${EndIf}
FunctionEnd

Function AccountPage
  ${If} $Upgrade == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "$(AccountTitle)" "$(AccountText)"
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateRadioButton} 0 0 100% 12u "$(AccountSystem)"
  Pop $SystemRadio
  ${NSD_CreateRadioButton} 0 18u 100% 12u "$(AccountUser)"
  Pop $UserRadio
  ${NSD_CreateLabel} 12u 38u 90u 12u "$(AccountName)"
  Pop $0
  ${NSD_CreateText} 105u 36u 160u 12u "$Account"
  Pop $AccountField
  ${NSD_CreateLabel} 12u 56u 90u 12u "$(AccountPassword)"
  Pop $0
  ${NSD_CreatePassword} 105u 54u 160u 12u "$Password"
  Pop $PasswordField
  ${If} $Account == ""
    ${NSD_Check} $SystemRadio
  ${Else}
    ${NSD_Check} $UserRadio
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AccountPageLeave
  ${NSD_GetState} $UserRadio $0
  ${If} $0 == ${BST_CHECKED}
    ${NSD_GetText} $AccountField $Account
    ${NSD_GetText} $PasswordField $Password
    ${If} $Account == ""
      MessageBox MB_ICONEXCLAMATION|MB_OK "$(AccountMissing)"
      Abort
    ${EndIf}
  ${Else}
    StrCpy $Account ""
    StrCpy $Password ""
  ${EndIf}
FunctionEnd

Section "Vardok"
  SetOutPath "$INSTDIR"
  ; a running service is stopped first and started again at the end
  StrCpy $5 0
  Call ServiceState
  Pop $0
  ${If} $0 != 0
  ${AndIf} $0 != ${STOPPED}
    StrCpy $5 1
    Call StopService
  ${EndIf}
  Push "$INSTDIR\vardok.exe"
  Call WaitWritable

  File "/oname=vardok.exe" "${EXE}"
  File "/oname=openapi.yaml" "${OPENAPI}"
  File "/oname=vardok.ini.sample" "${INI}"
  ; the administrator's settings are never overwritten
  SetOverwrite off
  File "/oname=vardok.ini" "${INI}"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Vardok"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Vardok"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\vardok.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; the first installation registers the service; an upgrade keeps its registration (and account)
  ${If} $Upgrade == 0
    DetailPrint "$(Registering)"
    ${If} $Account == ""
      nsExec::ExecToStack '"$INSTDIR\vardok.exe" --install-service'
    ${Else}
      nsExec::ExecToStack '"$INSTDIR\vardok.exe" --install-service --account "$Account" --password "$Password"'
    ${EndIf}
    Pop $0
    Pop $1
    ${If} $0 != 0
      DetailPrint "$(RegisterFailed) $0"
      MessageBox MB_ICONSTOP|MB_OK "$(RegisterFailed) $0" /SD IDOK
      SetErrorLevel 6
      Abort
    ${EndIf}
  ${EndIf}

  ; an upgrade starts what ran before; a new registration starts once the settings hold a password
  ${If} $5 == 1
    Call StartService
  ${ElseIf} $Upgrade == 0
    ReadINIStr $0 "$INSTDIR\vardok.ini" "db" "password"
    ${If} $0 != ""
      Call StartService
    ${Else}
      DetailPrint "$(NotConfigured)"
    ${EndIf}
  ${EndIf}
SectionEnd

; ---- uninstaller ------------------------------------------------------------------------------

Function un.onInit
  SetRegView 64
  StrCpy $Purge 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $0
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Function un.PurgePage
  !insertmacro MUI_HEADER_TEXT "$(PurgeTitle)" "$(PurgeSubtitle)"
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateCheckbox} 0 0 100% 12u "$(PurgeText)"
  Pop $PurgeBox
  ${If} $Purge == 1
    ${NSD_Check} $PurgeBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
  ${NSD_GetState} $PurgeBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Purge 1
  ${Else}
    StrCpy $Purge 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetOutPath "$TEMP"
  ; vardok.exe stops the service (waiting up to 15 s) and removes it
  Call un.ServiceState
  Pop $0
  ${If} $0 != 0
  ${AndIf} ${FileExists} "$INSTDIR\vardok.exe"
    DetailPrint "$(Stopping)"
    nsExec::ExecToStack '"$INSTDIR\vardok.exe" --uninstall-service'
    Pop $0
    Pop $1
  ${EndIf}
  ; when vardok.exe could not (settings it cannot read, say): the manager's own calls
  Call un.ServiceState
  Pop $0
  ${If} $0 != 0
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x10024) p.r1'
    System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p.r2'
    System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'
    System::Free $2
    System::Call 'advapi32::DeleteService(p r1) i'
    System::Call 'advapi32::CloseServiceHandle(p r1)'
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Push "$INSTDIR\vardok.exe"
  Call un.WaitWritable

  Delete "$INSTDIR\vardok.exe"
  Delete "$INSTDIR\openapi.yaml"
  Delete "$INSTDIR\vardok.ini.sample"
  Delete "$INSTDIR\uninstall.exe"
  ${If} $Purge == 1
    Delete "$INSTDIR\vardok.ini"
    Delete "$INSTDIR\DBConnect.db"
    Delete "$INSTDIR\DBConnect.db-journal"
    RMDir /r "$INSTDIR\log"
  ${EndIf}
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
