# Install rules: shared libraries with SONAMEs, headers, one pkg-config file
# per library and one CMake package (find_package(camplatform) gives
# camplatform::basalt and friends).
include(CMakePackageConfigHelpers)

foreach(lib basalt tether dms)
  if(NOT TARGET ${lib})
    continue()
  endif()
  install(TARGETS ${lib} EXPORT camplatformTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
