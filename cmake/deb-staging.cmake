# Run by CPack on the staged tree before it is packed (the Debian packages
# and the tarball of the tree they install): what Debian's policy asks of a
# package's files. Man pages are compressed; each package's doc directory
# gets the copyright file and a changelog in Debian's format, and those with
# the GCC runtime linked in the notices of its license; the binaries lose
# the compiler's .comment section, and in the tarball their debug
# information (CPack's DEB generator moves it to the -dbgsym packages).
# SOURCE_DATE_EPOCH, when set, dates the changelog (reproducible packages).
set(staging "${CPACK_TEMPORARY_DIRECTORY}")

# The /usr of each package: one per package for DEB, one for all in the tarball.
set(roots)
set(names)
foreach(pair IN LISTS CPACK_TAVIN_DEB_PACKAGES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 group)
    list(GET pair 1 package)
    if(CPACK_GENERATOR STREQUAL "DEB")
        list(APPEND roots "${staging}/${group}${CPACK_PACKAGING_INSTALL_PREFIX}")
    else()
        list(APPEND roots "${staging}")
    endif()
    list(APPEND names ${package})
endforeach()

file(GLOB_RECURSE man_pages "${staging}/*.[1-9]")
list(FILTER man_pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS man_pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${page} failed")
    endif()
endforeach()

# ELF files by their magic number.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${staging}/*")
foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        set(strip)
        if(NOT CPACK_GENERATOR STREQUAL "DEB")
            set(strip --strip-unneeded)
        endif()
        execute_process(COMMAND objcopy --remove-section=.comment ${strip} "${file}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "objcopy --remove-section=.comment ${strip} ${file} failed")
        endif()
    endif()
endforeach()

file(READ "${CPACK_TAVIN_SOURCE_DIR}/LICENSE" license)
# Debian's copyright format: the text indented by one space, empty lines as " .".
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" license_body "${license}")
string(REGEX REPLACE "\n$" "" license_body "${license_body}")
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

foreach(root package IN ZIP_LISTS roots names)
    set(docdir "${root}/share/doc/${package}")
    file(MAKE_DIRECTORY "${docdir}")
    # The library and the tool have the GCC runtime linked in; the header
    # and the link-time files of the -dev package have not.
    set(runtime_note "")
    if(NOT package MATCHES "-dev$")
        set(runtime_note "Comment: The binaries contain the GCC runtime (libstdc++, libgcc), linked in
 statically, under the GPL-3 with the GCC Runtime Library Exception 3.1;
 THIRD-PARTY-NOTICES in this directory has the texts.
")
        # The checkout's own mode (0664 under umask 002) is not a package's.
        file(COPY "${CPACK_TAVIN_SOURCE_DIR}/THIRD-PARTY-NOTICES" DESTINATION "${docdir}"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tavin
${runtime_note}
Files: *
Copyright: 2026 the tavin authors
License: Expat
 ${license_body}
")
    set(changelog "${docdir}/changelog")
    file(WRITE "${changelog}"
"tavin (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_TAVIN_MAINTAINER}  ${date}
")
    execute_process(COMMAND gzip -9nf "${changelog}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${changelog} failed")
    endif()
endforeach()
