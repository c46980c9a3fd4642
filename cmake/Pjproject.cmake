# pjproject is built by scripts/setup.sh into a cache folder outside the checkout;
# it is found through the pkg-config file that its install step writes. Its libraries are
# static, so the private libraries of the .pc file are linked too.
find_package(PkgConfig REQUIRED)
# The set-up flips PJPROJECT_ROOT (a link) to a new build when our patches change: configure
# again then, and do not keep the flags found for the old one.
get_filename_component(_pj_real_root "${PJPROJECT_ROOT}" REALPATH)
if(NOT "${_pj_real_root}" STREQUAL "${SONOREL_PJPROJECT_REAL_ROOT}")
  unset(__pkg_config_checked_PJPROJECT CACHE)
  set(SONOREL_PJPROJECT_REAL_ROOT "${_pj_real_root}" CACHE INTERNAL "The pjproject build the flags were found for")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PJPROJECT_ROOT}/lib/pkgconfig/libpjproject.pc")
set(ENV{PKG_CONFIG_PATH} "${PJPROJECT_ROOT}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(PJPROJECT REQUIRED libpjproject)

# pjmedia's SILK wrapper, where the set-up built it, calls our own SILK library: the Silk
# module stands where the .pc file names a library of that name.
set(_pj_ldflags ${PJPROJECT_STATIC_LDFLAGS})
list(FIND _pj_ldflags "-lSKP_SILK_SDK" _pj_silk)
list(REMOVE_ITEM _pj_ldflags "-lSKP_SILK_SDK")

add_library(Pjproject INTERFACE)
target_include_directories(Pjproject SYSTEM INTERFACE ${PJPROJECT_STATIC_INCLUDE_DIRS})
target_compile_options(Pjproject INTERFACE ${PJPROJECT_STATIC_CFLAGS_OTHER})
target_link_libraries(Pjproject INTERFACE ${_pj_ldflags})
if(_pj_silk GREATER -1)
  target_link_libraries(Pjproject INTERFACE Silk)
endif()
# The headers of the bundled AEC3 canceller are installed beside pjproject's own.
target_include_directories(Pjproject SYSTEM INTERFACE "${PJPROJECT_ROOT}/include/webrtc-aec3")
