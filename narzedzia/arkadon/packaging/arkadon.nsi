; Arkadon's Windows installer, built by makensis from scripts/windows:
; a per-user install (no administrator rights) into the user's own programs
; folder, a Start-menu shortcut, an entry in the list of installed programs
; and an uninstaller that removes the program and leaves the user's data
; (%APPDATA%\Arkadon) in place.
;
; Neither replaces nor removes the files of a running Arkadon: both wait
; until the user has closed it (in silent mode, /S, they end with status 2
; instead), and neither reports success while a file of the program could
; not be written or removed.
;
; makensis is given: WERSJA (the version), NAZWA and FIRMA (the product's
; and its maker's names), PROGRAM (the folder holding arkadon.exe and
; static\), IKONA (arkadon.ico), LICENCJE (the third-party licences) and
; WYJSCIE (the installer).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
; Sharp text at every display scale.
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define KLUCZ_ODINSTALOWANIA "Software\Microsoft\Windows\CurrentVersion\Uninstall\Arkadon"
; The mutex a running arkadon.exe holds (kalvon_core's platform layer names it).
!define ZNAK_DZIALANIA "Local\Kalvon-Arkadon"
!define POMOC "mailto:pomoc@kalvon.pl"

Name "${NAZWA}"
OutFile "${WYJSCIE}"
InstallDir "$LOCALAPPDATA\Programs\Arkadon"
InstallDirRegKey HKCU "${KLUCZ_ODINSTALOWANIA}" "InstallLocation"
BrandingText "${NAZWA} ${WERSJA}"

!define MUI_ICON "${IKONA}"
!define MUI_UNICON "${IKONA}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\arkadon.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\licencje.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Pokaż licencje oprogramowania innych autorów"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Polish"

VIProductVersion "${WERSJA}.0"
VIAddVersionKey /LANG=${LANG_POLISH} "ProductName" "${NAZWA}"
VIAddVersionKey /LANG=${LANG_POLISH} "CompanyName" "${FIRMA}"
VIAddVersionKey /LANG=${LANG_POLISH} "ProductVersion" "${WERSJA}"
VIAddVersionKey /LANG=${LANG_POLISH} "FileVersion" "${WERSJA}"
VIAddVersionKey /LANG=${LANG_POLISH} "FileDescription" "Instalator programu ${NAZWA}"
VIAddVersionKey /LANG=${LANG_POLISH} "LegalCopyright" "© ${FIRMA}"

; Waits until no Arkadon of this user runs, asking the user to close it;
; "Anuluj", and a silent run, end the installer or uninstaller with status 2
; before anything was changed. `CO` says what waits ("zaktualizować",
; "usunąć"), `KONIEC` what "Anuluj" ends.
!macro CZEKAJ_NA_ZAMKNIECIE CO KONIEC
  !define ID ${__LINE__}
  sprawdz_${ID}:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${ZNAK_DZIALANIA}") p.r0'
    StrCmp $0 0 wolne_${ID}
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Program ${NAZWA} jest uruchomiony, więc nie można go teraz ${CO}.$\r$\n$\r$\nZamknij go (w oknie „Arkadon” wybierz „Nie”, aby go zatrzymać), a potem wybierz „Ponów”. „Anuluj” kończy ${KONIEC} bez żadnych zmian." \
      /SD IDCANCEL IDRETRY sprawdz_${ID}
    SetErrorLevel 2
    Quit
  wolne_${ID}:
  !undef ID
!macroend

; Ends with status 2, saying so, when a file could not be written or
; removed (the error flag is set): the user is never told it went well.
!macro PRZERWIJ_PO_BLEDZIE TEKST
  !define ID ${__LINE__}
  IfErrors 0 dalej_${ID}
    MessageBox MB_OK|MB_ICONSTOP "${TEKST}" /SD IDOK
    SetErrorLevel 2
    Abort
  dalej_${ID}:
  !undef ID
!macroend

Section "Arkadon"
  SetShellVarContext current
  !insertmacro CZEKAJ_NA_ZAMKNIECIE "zaktualizować" "instalację"
  SetOutPath "$INSTDIR"
  ; The program first: when even it cannot be replaced (a copy of an older
  ; version, which holds no mutex, may still run), nothing else is touched.
  ClearErrors
  File "${PROGRAM}/arkadon.exe"
  !insertmacro PRZERWIJ_PO_BLEDZIE "Nie udało się zapisać programu w folderze $INSTDIR: jest w użyciu albo folder nie pozwala na zapis. Zamknij program ${NAZWA} i uruchom instalator ponownie — nic nie zostało zmienione."
  File "${PROGRAM}/kalvon_okno_webview2.dll"
  File "${IKONA}"
  File "/oname=licencje.txt" "${LICENCJE}"
  ; The interface files are replaced as a whole, so none of an older
  ; version's files stays behind.
  RMDir /r "$INSTDIR\static"
  File /r "${PROGRAM}/static"
  WriteUninstaller "$INSTDIR\odinstaluj.exe"
  !insertmacro PRZERWIJ_PO_BLEDZIE "Nie udało się zapisać wszystkich plików programu w folderze $INSTDIR. Zamknij program ${NAZWA} i uruchom instalator ponownie."

  CreateShortcut "$SMPROGRAMS\${NAZWA}.lnk" "$INSTDIR\arkadon.exe" "" "$INSTDIR\arkadon.exe" 0

  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayName" "${NAZWA}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayVersion" "${WERSJA}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "Publisher" "${FIRMA}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "DisplayIcon" "$INSTDIR\arkadon.exe,0"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "HelpLink" "${POMOC}"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "UninstallString" '"$INSTDIR\odinstaluj.exe"'
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "QuietUninstallString" '"$INSTDIR\odinstaluj.exe" /S'
  WriteRegDWORD HKCU "${KLUCZ_ODINSTALOWANIA}" "NoModify" 1
  WriteRegDWORD HKCU "${KLUCZ_ODINSTALOWANIA}" "NoRepair" 1
  ; The size Windows shows, in KiB, and the day of this install (YYYYMMDD).
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${KLUCZ_ODINSTALOWANIA}" "EstimatedSize" $0
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKCU "${KLUCZ_ODINSTALOWANIA}" "InstallDate" "$2$1$0"
SectionEnd

; Removes exactly what the installer put there: the user's data and log in
; %APPDATA%\Arkadon are theirs and stay. The shortcut and the entry in the
; installed programs go only once the program's files are gone, so that an
; uninstall that failed can be run again.
Section "Uninstall"
  SetShellVarContext current
  !insertmacro CZEKAJ_NA_ZAMKNIECIE "usunąć" "odinstalowanie"
  ClearErrors
  Delete "$INSTDIR\arkadon.exe"
  Delete "$INSTDIR\kalvon_okno_webview2.dll"
  Delete "$INSTDIR\arkadon.ico"
  Delete "$INSTDIR\licencje.txt"
  RMDir /r "$INSTDIR\static"
  Delete "$INSTDIR\odinstaluj.exe"
  !insertmacro PRZERWIJ_PO_BLEDZIE "Nie udało się usunąć wszystkich plików programu z folderu $INSTDIR: któryś jest w użyciu. Zamknij program ${NAZWA} i uruchom odinstalowanie ponownie."
  ; A file of the user's own in the folder keeps it, and that is no failure.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAZWA}.lnk"
  DeleteRegKey HKCU "${KLUCZ_ODINSTALOWANIA}"
SectionEnd
