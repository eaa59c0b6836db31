# Run by CPack on the staged tree before it is packed: what Debian's policy
# asks of a package's documentation. Man pages are compressed, and
# DOCDIR gets the copyright file and a changelog in Debian's format.
# SOURCE_DATE_EPOCH, when set, dates the changelog (reproducible packages).
set(root "${CPACK_TEMPORARY_DIRECTORY}")

file(GLOB_RECURSE man_pages "${root}/*.[1-9]")
list(FILTER man_pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS man_pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${page} failed")
    endif()
endforeach()

file(GLOB_RECURSE licenses "${root}/*LICENSE")
list(FILTER licenses INCLUDE REGEX "/doc/tavin/LICENSE$")
list(LENGTH licenses found)
if(NOT found EQUAL 1)
    message(FATAL_ERROR "expected one doc/tavin/LICENSE under ${root}, found ${found}")
endif()
get_filename_component(docdir "${licenses}" DIRECTORY)

file(READ "${docdir}/LICENSE" license)
# Debian's copyright format: the text indented by one space, empty lines as " .".
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" license_body "${license}")
string(REGEX REPLACE "\n$" "" license_body "${license_body}")
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tavin
Comment: libtavin.so and tavin-convert contain the GCC runtime (libstdc++,
 libgcc), linked in statically, under the GPL-3 with the GCC Runtime Library
 Exception 3.1; THIRD-PARTY-NOTICES in this directory has the texts.

Files: *
Copyright: 2026 the tavin authors
License: Expat
 ${license_body}
")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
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
