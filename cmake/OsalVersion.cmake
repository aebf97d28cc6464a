# SPDX-License-Identifier: Apache-2.0
# The project's version for the programs of this tree: osal_version.h,
# generated into the build tree (never installed), through the INTERFACE
# target osal_version:
#   OSAL_VERSION "x.y.z", OSAL_VERSION_MAJOR, OSAL_VERSION_MINOR, OSAL_VERSION_PATCH
configure_file(${CMAKE_CURRENT_LIST_DIR}/osal_version.h.in
  ${PROJECT_BINARY_DIR}/generated/osal_version.h @ONLY)
add_library(osal_version INTERFACE)
target_include_directories(osal_version INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
