# SPDX-License-Identifier: Apache-2.0
# The install tree. Components, for packagers that split by them:
#   Runtime      libosal.so.<major> and its file
#   Development  the headers, the unversioned link, the CMake package, osal.pc
#   Standins     the platform stand-ins (OSAL_INSTALL_STANDINS): libplatform_log.so*,
#                platform_log.h, libunwind.z.so, and osalPlatformTargets*.cmake
#                (osal::platform_log)
# Nothing installed names the build tree, the source tree or a DESTDIR staging
# folder: libosal.so's run path is $ORIGIN, the installed programs' is the
# library folder relative to their own, the CMake package finds its prefix
# from its own folder, and osal.pc is written at install time for the prefix
# given then (cmake --install --prefix), never including DESTDIR.
include(CMakePackageConfigHelpers)

# The installed programs (every program of tools/) find libosal.so from any
# prefix: their run path is the library folder relative to the program's
# ($ORIGIN/../lib, $ORIGIN/../lib/<multiarch>). In the build tree the same
# holds ($ORIGIN/../lib: bin/ and lib/ lie side by side), so that no program
# carries the build folder's path, nor a string of its length (which the
# install step would only blank out): the build is the same wherever it is
# made.
file(RELATIVE_PATH osal_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(osal_programs_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(programs)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND programs ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    osal_programs_in(${d} more)
    list(APPEND programs ${more})
  endforeach()
  set(${out} ${programs} PARENT_SCOPE)
endfunction()
osal_programs_in(${PROJECT_SOURCE_DIR}/tools osal_installed_programs)
set_target_properties(${osal_installed_programs} PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${osal_bin_to_lib}" BUILD_RPATH_USE_ORIGIN ON)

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
  ${PROJECT_BINARY_DIR}/osalConfig.cmake INSTALL_DESTINATION ${osal_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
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
