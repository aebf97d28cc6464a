# SPDX-License-Identifier: Apache-2.0
# The install tree. Components, for packagers that split by them:
#   Runtime      libosal.so.<major> and its file
#   Development  the headers, the unversioned link, the CMake package, osal.pc
#   Standins     the platform stand-ins (OSAL_INSTALL_STANDINS): libplatform_log.so*,
#                platform_log.h, libunwind.z.so, and osalPlatformTargets*.cmake
#                (osal::platform_log)
# Nothing installed names the build tree, the source tree or a DESTDIR staging
# folder: libosal.so's run path is $ORIGIN, the CMake package finds its prefix
# from its own folder, and osal.pc is written at install time for the prefix
# given then (cmake --install --prefix), never including DESTDIR.
include(CMakePackageConfigHelpers)

set(osal_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/osal)

install(TARGETS osal EXPORT osalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/osal DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h")

if(OSAL_INSTALL_STANDINS)
  # Where the device has its own: platform_log.h at the top of the include
  # folder, both libraries beside libosal.so.
  install(TARGETS platform_log EXPORT osalPlatformTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Standins NAMELINK_COMPONENT Standins)
  # Loaded at run time from the folder of libosal.so; not a link dependency.
  install(TARGETS unwind_standin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Standins)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/log/platform_log.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Standins)
  # osal::platform_log, in a file of its own that osalConfig.cmake takes where present.
  install(EXPORT osalPlatformTargets NAMESPACE osal:: DESTINATION ${osal_cmake_dir}
    COMPONENT Standins)
endif()

install(EXPORT osalTargets NAMESPACE osal:: DESTINATION ${osal_cmake_dir} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/osalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/osalConfig.cmake INSTALL_DESTINATION ${osal_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/osalConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/osalConfig.cmake ${PROJECT_BINARY_DIR}/osalConfigVersion.cmake
  DESTINATION ${osal_cmake_dir} COMPONENT Development)

# osal.pc: the folders as the install prefix of the install step names them
# (absolute GNUInstallDirs folders stay as they are). A staged sysroot is
# taken care of by pkg-config's own PKG_CONFIG_SYSROOT_DIR.
foreach(d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
    set(osal_pc_${d} "${CMAKE_INSTALL_${d}}")
  else()
    set(osal_pc_${d} "\${prefix}/${CMAKE_INSTALL_${d}}")
  endif()
endforeach()
set(OSAL_PC_PREFIX "@OSAL_PC_PREFIX@")  # filled in at install time
configure_file(${PROJECT_SOURCE_DIR}/cmake/osal.pc.in ${PROJECT_BINARY_DIR}/osal.pc.in @ONLY)
install(CODE "
  set(OSAL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/osal.pc.in\" \"${PROJECT_BINARY_DIR}/osal.pc\" @ONLY)"
  COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/osal.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
