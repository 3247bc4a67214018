# Read by ctest in a folder that tests the Windows program: every test that a row of
# linux_only.cmake names is skipped, with the row's reason (tests/skip.cpp).
include(${CMAKE_CURRENT_LIST_DIR}/linux_only.cmake)
get_cmake_property(lists VARIABLES)
list(FILTER lists INCLUDE REGEX "_TESTS$")
foreach(list IN LISTS lists)
  foreach(test IN LISTS ${list})
    foreach(row IN LISTS pinfinch_linux_only)
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 pattern)
      list(GET row 1 reason)
      if(test MATCHES "^(${pattern})$")
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "PINFINCH_SKIP=${reason}"
                                                SKIP_RETURN_CODE 77)
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
