# cmake --install: headers, both libraries, the program, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/VKDicom DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS VKDIC15U VKKRN15U EXPORT VKDicomTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vkdicom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT VKDicomTargets NAMESPACE VKDicom:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VKDicom)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VKDicomConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VKDicomConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VKDicom)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VKDicomConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VKDicomConfig.cmake ${CMAKE_BINARY_DIR}/VKDicomConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VKDicom)
# The pc file finds the prefix from its own place, so an installed tree can move.
file(RELATIVE_PATH VK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VK_PC_TO_PREFIX "${VK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vkdicom.pc.in ${CMAKE_BINARY_DIR}/vkdicom.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vkdicom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
