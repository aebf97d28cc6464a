# SPDX-License-Identifier: Apache-2.0
include(CMakePackageConfigHelpers)

install(TARGETS osal platform_log EXPORT osalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Loaded at run time from the folder of libosal.so; not a link dependency.
install(TARGETS unwind_standin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/osal DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/platform/log/platform_log.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT osalTargets NAMESPACE osal:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osal)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/osalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/osalConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osal)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/osalConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/osalConfig.cmake ${PROJECT_BINARY_DIR}/osalConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osal)

# Relocatable: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH OSAL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/osal.pc.in ${PROJECT_BINARY_DIR}/osal.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/osal.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
