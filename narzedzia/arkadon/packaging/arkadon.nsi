; Arkadon's Windows installer, built by makensis from scripts/windows:
; a per-user install (no administrator rights) into the user's own programs
; folder, a Start-menu shortcut, an entry in the list of installed programs
; and an uninstaller that removes the program and leaves the user's data
; (%APPDATA%\Arkadon) in place.
;
; makensis is given: WERSJA (the version), PROGRAM (the folder holding
; arkadon.exe and static\), IKONA (arkadon.ico) and WYJSCIE (the installer).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

!define NAZWA "Kalvon Arkadon"
!define KLUCZ_ODINSTALOWANIA "Software\Microsoft\Windows\CurrentVersion\Uninstall\Arkadon"

Name "${NAZWA}"
OutFile "${WYJSCIE}"
InstallDir "$LOCALAPPDATA\Programs\Arkadon"
InstallDirRegKey HKCU "${KLUCZ_ODINSTALOWANIA}" "InstallLocation"
BrandingText "${NAZWA} ${WERSJA}"

!define MUI_ICON "${IKONA}"
!define MUI_UNICON "${IKONA}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\arkadon.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Polish"

VIProductVersion "${WERSJA}.0"
VIAddVersionKey /LANG=${LANG_POLISH} "ProductName" "${NAZWA}"
VIAddVersionKey /LANG=${LANG_POLISH} "ProductVersion" "${WERSJA}"
VIAddVersionKey /LANG=${LANG_POLISH} "FileVersion" "${WERSJA}"
VIAddVersionKey /LANG=${LANG_POLISH} "FileDescription" "Instalator programu ${NAZWA}"
VIAddVersionKey /LANG=${LANG_POLISH} "LegalCopyright" "Kalvon"

Section "Arkadon"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${PROGRAM}/arkadon.exe"
  File "${IKONA}"
  ; The interface files are replaced as a whole, so none of an older
  ; version's files stays behind.
  RMDir /r "$INSTDIR\static"
  File /r "${PROGRAM}/static"
  WriteUninstaller "$INSTDIR\odinstaluj.exe"

  CreateShortcut "$SMPROGRAMS\${NAZWA}.lnk" "$INSTDIR\arkadon.exe" "" "$INSTDIR\arkadon.ico" 0

  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayName" "${NAZWA}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayVersion" "${WERSJA}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "Publisher" "Kalvon"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayIcon" "$INSTDIR\arkadon.ico"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "UninstallString" '"$INSTDIR\odinstaluj.exe"'
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "QuietUninstallString" '"$INSTDIR\odinstaluj.exe" /S'
  WriteRegDWORD HKCU "${KLUCZ_ODINSTALOWANIA}" "NoModify" 1
  WriteRegDWORD HKCU "${KLUCZ_ODINSTALOWANIA}" "NoRepair" 1
SectionEnd

; Removes exactly what the installer put there: the user's data and log in
; %APPDATA%\Arkadon are theirs and stay.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${NAZWA}.lnk"
  Delete "$INSTDIR\arkadon.exe"
  Delete "$INSTDIR\arkadon.ico"
  RMDir /r "$INSTDIR\static"
  Delete "$INSTDIR\odinstaluj.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${KLUCZ_ODINSTALOWANIA}"
SectionEnd
