# Release packages, made by scripts/release.sh: on Linux Debian's split
# packages and a .tar.gz of the tree they install, on Windows one .zip per
# architecture. Every version in them comes from project(VERSION), through
# CPack's defaults.
if(NOT TAVIN_TOP_LEVEL)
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
tavin-convert for batches of scans.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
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
    # README.txt in the line endings of Windows' editors.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
        NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
        ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT zip)
    if(EXISTS ${PROJECT_SOURCE_DIR}/examples/convert.c)
        install(FILES ${PROJECT_SOURCE_DIR}/examples/convert.c DESTINATION examples COMPONENT zip)
    endif()
    # A CMake package for MSVC's users: the imported target names tavin.lib
    # and tavin.dll (the exported one of the build names mingw's import
    # library, and with the .pc file stays out of the zip).
    configure_package_config_file(cmake/tavinConfig-msvc.cmake.in
        ${PROJECT_BINARY_DIR}/msvc/tavinConfig.cmake
        INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavin)
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/msvc/tavinConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/msvc/tavinConfig.cmake ${PROJECT_BINARY_DIR}/msvc/tavinConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavin COMPONENT zip)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tavin-${PROJECT_VERSION}-${TAVIN_PACKAGE_ARCH})
    # One folder, named as the zip, holds everything.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL runtime development tools zip)
    # When installed, the DLL's debug information goes to bin/tavin.dll.debug
    # and the programs are stripped (cmake/windows-strip.cmake); CPack's
    # archives take the files the install rules leave.
    foreach(component IN ITEMS runtime tools)
        install(CODE "set(TAVIN_STRIP_COMPONENT ${component})
            set(TAVIN_OBJCOPY \"${CMAKE_OBJCOPY}\")
            set(TAVIN_STRIP \"${CMAKE_STRIP}\")
            set(TAVIN_BIN \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
            include(\"${PROJECT_SOURCE_DIR}/cmake/windows-strip.cmake\")" COMPONENT ${component})
    endforeach()
else()
    # Debian's split of a library: the shared library alone in the package
    # named for its SONAME, what building against it needs in the -dev
    # package, the tool apart, and the debug information in -dbgsym packages.
    set(TAVIN_DEB_LIBRARY libtavin${PROJECT_VERSION_MAJOR})
    set(CPACK_COMPONENTS_ALL runtime development config tools)
    set(CPACK_COMPONENT_RUNTIME_GROUP lib)
    set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)
    set(CPACK_COMPONENT_CONFIG_GROUP dev)
    set(CPACK_COMPONENT_TOOLS_GROUP tools)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
    # The tarball holds what the three packages install, in one tree.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_PACKAGE_FILE_NAME tavin-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVIN_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # One source for all, so that lintian checks them as one group.
    set(CPACK_DEBIAN_PACKAGE_SOURCE tavin)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

    # Each package's own synopsis is the first line of its description: CPack
    # puts the summary above it unless the summary is CPack's default text.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

    set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${TAVIN_DEB_LIBRARY})
    set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_LIB_DESCRIPTION "${PROJECT_DESCRIPTION}: shared library
${CPACK_PACKAGE_DESCRIPTION}
.
This package holds the shared library.")
    set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_LIB_DEBUGINFO_PACKAGE ON)
    # Packages built against the library depend on this version or later:
    # the shlibs line, and per function the symbols file.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # The release that brought the six functions as they are now: the
    # symbols file's minimum version for each.
    set(TAVIN_ABI_SINCE 0.1.0)
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/tavin.map TAVIN_MAP_LINES REGEX "^ +Tavin_[A-Za-z]+;$")
    set(symbols "libtavin.so.${PROJECT_VERSION_MAJOR} ${TAVIN_DEB_LIBRARY} #MINVER#\n* Build-Depends-Package: libtavin-dev\n")
    foreach(line IN LISTS TAVIN_MAP_LINES)
        string(REGEX REPLACE "^ +(Tavin_[A-Za-z]+);$" "\\1" name "${line}")
        string(APPEND symbols " ${name}@Base ${TAVIN_ABI_SINCE}\n")
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/debian/symbols "${symbols}")
    # The library is in the linker's default path: dpkg's trigger runs
    # ldconfig, and the maintainer scripts CPack writes to call it are taken
    # out again (cmake/deb-finish.cmake).
    file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
        ${PROJECT_BINARY_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/symbols)

    set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavin-dev)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_DESCRIPTION "${PROJECT_DESCRIPTION}: development files
${CPACK_PACKAGE_DESCRIPTION}
.
This package holds the header, the pkg-config file and the CMake package.")
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TAVIN_DEB_LIBRARY} (= ${PROJECT_VERSION})")

    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavin-tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
    set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${PROJECT_DESCRIPTION}: command-line tool
${CPACK_PACKAGE_DESCRIPTION}
.
This package holds tavin-convert and its manual page.")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)
    # dpkg-shlibdeps finds libtavin.so.0 in the build tree, owned by no
    # installed package; the dependency on it is ours to name.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TAVIN_DEB_LIBRARY} (>= ${PROJECT_VERSION})")

    # Debian's documentation files for each package (compressed man pages,
    # the copyright file and a changelog), the .comment sections out of the
    # binaries, and the maintainer scripts out of the library's package.
    set(CPACK_TAVIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
    set(CPACK_TAVIN_MAINTAINER "${TAVIN_PACKAGE_MAINTAINER}")
    set(CPACK_TAVIN_DEB_PACKAGES "lib=${TAVIN_DEB_LIBRARY};dev=libtavin-dev;tools=tavin-tools")
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-staging.cmake)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-finish.cmake)
endif()

include(CPack)
