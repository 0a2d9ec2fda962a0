# Installation: the plug-in, the public headers a host compiles against, a
# CMake package (find_package(TessavineTracker)), a pkg-config file, and the
# integrator tools (host harness and receiver). On Windows the package's
# target is the DLL (bin/) with its import library (lib/).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESSAVINE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TessavineTracker)

# On Windows: bin/tessavine_tracker.dll and its import library
# lib/tessavine_tracker.lib.
install(TARGETS tessavine_tracker
  EXPORT TessavineTrackerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Every tool the build made, whatever its OS calls an executable (.exe on Windows).
get_property(tessavine_tools GLOBAL PROPERTY TESSAVINE_INSTALLED_TOOLS)
foreach(tool IN LISTS tessavine_tools)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vora
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT TessavineTrackerTargets
  NAMESPACE TessavineTracker::
  DESTINATION ${TESSAVINE_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/package/TessavineTrackerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/TessavineTrackerConfig.cmake
  INSTALL_DESTINATION ${TESSAVINE_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/TessavineTrackerConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/TessavineTrackerConfig.cmake
  ${PROJECT_BINARY_DIR}/package/TessavineTrackerConfigVersion.cmake
  DESTINATION ${TESSAVINE_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own folder, so the installed tree
# can be moved (or installed with --prefix) and still be right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSAVINE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH relative "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  set(TESSAVINE_PC_PREFIX "\${pcfiledir}/${relative}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TESSAVINE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TESSAVINE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/tessavine-tracker.pc.in
  ${PROJECT_BINARY_DIR}/package/tessavine-tracker.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tessavine-tracker.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
