# The Windows build's tests, run under Wine (label "wine"), each program as
# one CTest test, since every start of a Windows program under Wine costs
# time. Wine runs in a prefix of its own in the build folder, made once by
# the fixture wine_prefix before the first test.
#
# Until the web layer runs on Winsock, only what links without it is tested
# here: the platform layer and the product's folders. (The core's error net
# and the hosted application need the web layer's types.) Then come
# windows/pliki_windows_test.cpp (the error net's advice for Windows' own
# failures, the log under a Polish %APPDATA%, device names), the shared unit
# tests that pass on Windows, and the scripts that run arkadon.exe and its
# installer under Wine: windows/e2e_test.sh and windows/instalator_test.sh.
find_package(GTest REQUIRED)

add_library(kalvon_test_support INTERFACE)
target_include_directories(kalvon_test_support INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/kalvon_core/src)
target_link_libraries(kalvon_test_support INTERFACE
  kalvon_core kalvon_warnings GTest::gtest GTest::gtest_main)

add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(wine_prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_prefix TIMEOUT 300)

foreach(name platform_windows_test)
  add_executable(${name} windows/${name}.cpp)
  target_link_libraries(${name} PRIVATE kalvon_test_support)
  add_test(NAME wine:${name} COMMAND ${name})
  set_tests_properties(wine:${name} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix TIMEOUT 600)
endforeach()
