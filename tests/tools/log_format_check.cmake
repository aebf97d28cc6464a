# SPDX-License-Identifier: Apache-2.0
# Compiles log_format_check.cpp once per case with the build's own compiler
# and flags: "good" must compile, every other case must fail, and fail with
# the log format check's message, not some other error.
#   cmake -DCOMPILER=... -DFLAGS=<;-list> -DSOURCE=... -DCASES=<;-list> -P log_format_check.cmake
set(check_message "log call:|format specifies type|field (width|precision) should have type|conversions than data arguments|data argument not used by format string|through variadic function")
set(failures "")
foreach(case IN LISTS CASES)
  execute_process(
    COMMAND ${COMPILER} ${FLAGS} -fsyntax-only -DOSAL_LOG_CASE_ID=CASE_${case} ${SOURCE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case STREQUAL "good")
    if(NOT rc EQUAL 0)
      string(APPEND failures "case good: the correct log calls do not compile:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "case ${case}: the wrong log call compiled; the format check is off\n")
  elseif(NOT out MATCHES "${check_message}")
    string(APPEND failures "case ${case}: failed, but not through the format check:\n${out}\n")
  else()
    message(STATUS "case ${case}: refused")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
