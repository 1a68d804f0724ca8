# The Windows build's tests, run under Wine (label "wine"), each program as
# one CTest test, since every start of a Windows program under Wine costs
# time. Wine runs in a prefix of its own in the build folder, made once by
# the fixture wine_prefix before the first test.
#
# The shared unit tests that run here are those that need neither POSIX
# calls nor the HTTP client library (a compiled Debian library with no
# Windows build). Of the web layer only the request parser is tested here;
# the rest end to end, through arkadon.exe, by windows/e2e_test.sh.
find_package(GTest REQUIRED)

add_library(kalvon_test_support INTERFACE)
target_include_directories(kalvon_test_support INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/kalvon_core/src)
target_link_libraries(kalvon_test_support INTERFACE
  kalvon_core kalvon_warnings GTest::gtest GTest::gtest_main
  PkgConfig::SQLITE3 PkgConfig::LIBZIP arkadon_app)

add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(wine_prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_prefix TIMEOUT 300)

# Left out: a repair of the database under an open connection of the store,
# which POSIX allows and Windows refuses (an open database cannot be renamed
# there). The program checks the database before it opens it, as the
# end-to-end test's repair at start shows.
set(kopie_test_filter --gtest_filter=-KopieTest.the_repair_check_restores_our_archive)
set(windows_tests windows/platform_windows_test.cpp windows/pliki_windows_test.cpp
  errors_test.cpp json_test.cpp arkadon/kopie_test.cpp log_text_test.cpp request_parser_test.cpp store_names_test.cpp
  store_test.cpp)
foreach(source IN LISTS windows_tests)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kalvon_test_support)
  add_test(NAME wine:${name} COMMAND ${name} ${${name}_filter})
  set_tests_properties(wine:${name} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix TIMEOUT 600)
endforeach()

# A windowed program like arkadon.exe that platform_windows_test starts
# without standard handles, as a shortcut starts it: its streams must reach
# the log, also after the log is renamed aside during the run.
add_executable(strumienie_do_dziennika windows/strumienie_do_dziennika.cpp)
target_link_libraries(strumienie_do_dziennika PRIVATE kalvon_test_support)
set_target_properties(strumienie_do_dziennika PROPERTIES WIN32_EXECUTABLE ON)
add_dependencies(platform_windows_test strumienie_do_dziennika)

# arkadon.exe and its installer run in a prefix of their own, whose Wine
# server and desktop no unit test shares (with them, the program's dialog
# under its own screen was seen to end early). Both use the user's
# %APPDATA%\Arkadon and the program's default port, so they take turns.
set(wine_program env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-program ${KALVON_WINE_ENV})
add_test(NAME wine_program_prefix COMMAND ${wine_program} /usr/lib/wine/wine64 wineboot --init)
set_tests_properties(wine_program_prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_program_prefix TIMEOUT 300)
add_test(NAME wine:e2e COMMAND ${wine_program} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_test.sh $<TARGET_FILE:desktop>)
add_test(NAME wine:instalator
  COMMAND ${wine_program} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/instalator_test.sh
          $<TARGET_PROPERTY:arkadon_instalator,PLIK>)
add_test(NAME wine:importy
  COMMAND ${wine_program} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/importy_test.sh
          $<TARGET_FILE:desktop> $<TARGET_PROPERTY:arkadon_instalator,PLIK>)
set_tests_properties(wine:e2e wine:instalator wine:importy PROPERTIES
  LABELS wine FIXTURES_REQUIRED wine_program_prefix RESOURCE_LOCK arkadon_wine_user TIMEOUT 600)

# The built files' metadata needs no Wine; it is part of the Windows
# edition's checks all the same.
file(STRINGS ${CMAKE_BINARY_DIR}/arkadon-wersja.txt arkadon_wersja)
add_test(NAME wine:metadane
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/metadane_test.sh
          $<TARGET_FILE:desktop> $<TARGET_PROPERTY:arkadon_instalator,PLIK> ${arkadon_wersja})
set_tests_properties(wine:metadane PROPERTIES LABELS wine TIMEOUT 120)

# The native window, under Wine against a stand-in for the WebView2 runtime
# (windows/webview2_zastepca.cpp: a test double of that external runtime,
# never shipped), in a prefix of its own whose registry the tests write the
# stand-in's registration into. They use the user's %APPDATA%\Arkadon and
# the program's default port, as the program's own tests do, and take turns
# with them.
add_library(webview2_zastepca MODULE windows/webview2_zastepca.cpp)
set_target_properties(webview2_zastepca PROPERTIES PREFIX "")
target_include_directories(webview2_zastepca PRIVATE ${PROJECT_SOURCE_DIR}/kalvon_core/src)
target_link_libraries(webview2_zastepca PRIVATE kalvon_warnings ole32 user32)
set(wine_okno env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-okno ${KALVON_WINE_ENV})
add_test(NAME wine_okno_prefix COMMAND ${wine_okno} /usr/lib/wine/wine64 wineboot --init)
set_tests_properties(wine_okno_prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_okno_prefix TIMEOUT 300)
foreach(scenariusz bez_srodowiska okno awarie)
  add_test(NAME wine:okno_${scenariusz}
    COMMAND ${wine_okno} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/okno_test.sh ${scenariusz}
            $<TARGET_FILE:desktop> $<TARGET_FILE:webview2_zastepca>)
  set_tests_properties(wine:okno_${scenariusz} PROPERTIES
    LABELS wine FIXTURES_REQUIRED wine_okno_prefix RESOURCE_LOCK arkadon_wine_user TIMEOUT 600)
endforeach()
