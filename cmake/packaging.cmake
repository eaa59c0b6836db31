# Release packages, made by scripts/release.sh: on Linux a .deb and a .tar.gz
# of the same tree, on Windows one .zip per architecture. Every version in
# them comes from project(VERSION), through CPack's defaults.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_PACKAGE_NAME tavin)
set(CPACK_PACKAGE_VENDOR "the tavin authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
"tavin turns a scanned uncompressed 8-bit RGB TIFF into a camera-style Exif
JPEG: an Exif block with a maker note and a 160-pixel thumbnail, then a
baseline JPEG compressed row by row, in constant memory. It is a C library
(six functions) for scanning software, with the command-line tool
tavin-convert for batches of scans.
.
This package holds the shared library, its header, pkg-config file and CMake
package, and tavin-convert with its manual page.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/dist/;/\\\\.git")
set(TAVIN_PACKAGE_MAINTAINER "tavin developers <tavin-dev@example.org>" CACHE STRING
    "Maintainer named in the Debian package")

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(TAVIN_WINDOWS_ARCH x64)
        set(TAVIN_PACKAGE_ARCH win64)
    else()
        set(TAVIN_WINDOWS_ARCH x86)
        set(TAVIN_PACKAGE_ARCH win32)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
        ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tavin-${PROJECT_VERSION}-${TAVIN_PACKAGE_ARCH})
    # The zip holds the DLL, its import libraries, .def and header; the CMake
    # package and .pc (component "config") describe mingw's import library
    # only and stay out.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL Unspecified)
else()
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_PACKAGE_FILE_NAME tavin-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVIN_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends from dpkg-shlibdeps, and a shlibs file for packages built on us.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    # The library is in the linker's default path: ldconfig runs through
    # dpkg's trigger.
    file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Debian's documentation files, for both packages: compressed man pages,
    # the copyright file and a changelog.
    set(CPACK_TAVIN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
    set(CPACK_TAVIN_MAINTAINER "${TAVIN_PACKAGE_MAINTAINER}")
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-docs.cmake)
endif()

include(CPack)
