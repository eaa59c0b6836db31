# Run by CPack after it made the Debian packages, to finish what CPack's
# generator leaves undone; each package is unpacked, changed and built again
# with dpkg-deb, which dates it by SOURCE_DATE_EPOCH like CPack.
# - A package with a library in /usr/lib gets maintainer scripts that call
#   ldconfig; Debian leaves that to dpkg's trigger (the triggers file), so
#   the two scripts are dropped.
# - A -dbgsym package gets its documentation directory as the link to its
#   library's or program's, as Debian's debug packages have it, and an
#   md5sums file of its own files (CPack's names its build paths).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

function(write_md5sums tree)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
    list(FILTER files EXCLUDE REGEX "^DEBIAN/")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
        if(NOT IS_SYMLINK "${tree}/${file}")
            file(MD5 "${tree}/${file}" sum)
            string(APPEND sums "${sum}  ${file}\n")
        endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.d?deb$")
        continue()
    endif()
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${package} failed")
    endif()
    foreach(script IN ITEMS postinst postrm)
        if(EXISTS "${tree}/DEBIAN/${script}")
            file(READ "${tree}/DEBIAN/${script}" text)
            string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|\tldconfig\n|fi\n|\n" ""
                rest "${text}")
            if(NOT rest STREQUAL "")
                message(FATAL_ERROR "${package}: ${script} does more than call ldconfig:\n${text}")
            endif()
            file(REMOVE "${tree}/DEBIAN/${script}")
        endif()
    endforeach()
    file(STRINGS "${tree}/DEBIAN/control" name REGEX "^Package: ")
    string(REGEX REPLACE "^Package: " "" name "${name}")
    if(name MATCHES "^(.+)-dbgsym$")
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK "${CMAKE_MATCH_1}" "${tree}/usr/share/doc/${name}" SYMBOLIC)
        file(READ "${tree}/DEBIAN/control" control)
        if(NOT control MATCHES "\nSource: ")
            file(APPEND "${tree}/DEBIAN/control" "Source: ${CPACK_DEBIAN_PACKAGE_SOURCE}\n")
        endif()
    endif()
    write_md5sums("${tree}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${package}"
        OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -b ${tree} failed")
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
