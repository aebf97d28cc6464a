# SPDX-License-Identifier: Apache-2.0
# Warnings for the project's own targets; linked PRIVATE, never exported.
add_library(osal_warnings INTERFACE)
target_compile_options(osal_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wcast-qual -Wmissing-declarations
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<BOOL:${OSAL_WERROR}>:-Werror>)
