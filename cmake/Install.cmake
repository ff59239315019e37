# Install rules: what an application team gets, natively or in the armhf SDK.
#   lib/        the three shared libraries (SONAME-versioned, RUNPATH $ORIGIN)
#   include/    basalt.h, tether.h, dms.h, their <lib>_version.h, and gimbal.h
#               (the motor devices' ioctl records, for user space)
#   lib/pkgconfig/, lib/cmake/camplatform/
#               one pkg-config file per library and the CMake package
#               (find_package(camplatform) gives camplatform::basalt, ...)
#   bin/        gimbalctl, dmsctl (RUNPATH $ORIGIN/../lib)
#   share/camplatform/gimbal/
#               the module's sources and Kbuild file, for
#               make -C <kernel build dir> M=<that directory>
#   share/camplatform/toolchain-armhf.cmake (cross builds only)
#   share/doc/camplatform/  LICENSE, CHANGELOG.md, architecture.md, and html/,
#               the reference of the headers (cmake/Docs.cmake)
#   share/doc/camplatform/examples/
#               the C examples' sources and a CMakeLists.txt that builds
#               them from the installed tree
# Every path inside the tree is relative, so the tree can be moved.
include(CMakePackageConfigHelpers)

set(BST_MODULE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/camplatform/gimbal)

# The pkg-config files find the prefix from where they lie, so the tree can
# be moved; the way up depends on how deep the library directory is (lib, or
# lib/<multiarch> for a /usr install on Debian).
file(RELATIVE_PATH BST_PC_UP ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BST_PC_UP "${BST_PC_UP}")
file(RELATIVE_PATH BST_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH BST_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})

foreach(lib basalt tether dms)
  if(NOT TARGET ${lib})
    continue()
  endif()
  install(TARGETS ${lib} EXPORT camplatformTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  get_target_property(version_header ${lib} BST_VERSION_HEADER)
  install(FILES ${version_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  get_target_property(BST_PC_REQUIRES ${lib} BST_PC_REQUIRES)
  if(NOT BST_PC_REQUIRES)
    set(BST_PC_REQUIRES "")
  endif()
  set(BST_PC_NAME ${lib})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/lib.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/lib${lib}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/lib${lib}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(EXPORT camplatformTargets NAMESPACE camplatform::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/camplatform)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/camplatformConfig.cmake.in
  ${CMAKE_BINARY_DIR}/camplatformConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/camplatform)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/camplatformConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/camplatformConfig.cmake
  ${CMAKE_BINARY_DIR}/camplatformConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/camplatform)

# dmsctl finds the installed libraries beside bin/; gimbalctl links none.
if(TARGET dmsctl)
  file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(dmsctl PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()
foreach(tool gimbalctl dmsctl)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(gimbal_dir ${CMAKE_SOURCE_DIR}/gimbal)
install(FILES ${gimbal_dir}/include/uapi/gimbal.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${gimbal_dir}/Kbuild ${gimbal_dir}/main.c ${gimbal_dir}/config.c
  ${gimbal_dir}/engine.c ${gimbal_dir}/motor.h ${CMAKE_BINARY_DIR}/gimbal/gimbal_version.h
  DESTINATION ${BST_MODULE_INSTALL_DIR})
install(FILES ${gimbal_dir}/include/uapi/gimbal.h DESTINATION ${BST_MODULE_INSTALL_DIR}/include/uapi)

if(CMAKE_CROSSCOMPILING)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/sdk-toolchain-armhf.cmake
    DESTINATION ${CMAKE_INSTALL_DATADIR}/camplatform RENAME toolchain-armhf.cmake)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/docs/architecture.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/c/CMakeLists.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/c/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.c")
