# The Debian package that scripts/package writes as build/talvoria_<version>_amd64.deb with CPack.
#
# Installed layout (prefix /usr):
#   lib/talvoria/talvoria              the program; bin/talvoria is a relative link to it
#   lib/talvoria/talvoria-pdf-reader   the PDF reader, which the program starts from its own folder
#   lib/talvoria/talvoria-sheet-reader the Excel 97-2003 workbook reader, started the same way
#   share/talvoria/                    the resource folder (the files of resources/ the program
#                                      reads; the program finds it from lib/talvoria)
#   share/applications/talvoria.desktop, share/icons/hicolor/<size>/apps/talvoria.png,
#   share/man/man1/talvoria.1.gz, share/doc/talvoria/{copyright,changelog.gz}
#
# The program and its helpers sit in a folder of their own because the program finds the helpers
# beside its own executable; the link in bin/ keeps `talvoria` on the PATH, and the desktop entry
# starts it by that name.

set(PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)
set(TALVORIA_MAINTAINER "Talvoria <packages@talvoria.app>" CACHE STRING
  "Maintainer field of the Debian package and its changelog")
set(TALVORIA_HOMEPAGE "https://talvoria.app" CACHE STRING "Homepage field of the Debian package")

# ---- files made for the package -----------------------------------------------------------------
add_executable(talvoria_draw_icon tools/draw_icon.cpp)
target_compile_options(talvoria_draw_icon PRIVATE ${TALVORIA_WARNINGS})
target_link_libraries(talvoria_draw_icon PRIVATE PkgConfig::CAIRO)

set(TALVORIA_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(package_files)
foreach(size IN LISTS TALVORIA_ICON_SIZES)
  set(icon ${PACKAGE_OUT}/icons/${size}x${size}/talvoria.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGE_OUT}/icons/${size}x${size}
    COMMAND talvoria_draw_icon ${size} ${icon}
    DEPENDS talvoria_draw_icon
    VERBATIM)
  list(APPEND package_files ${icon})
endforeach()

# The changelog's date is the last commit's when scripts/package passes it (SOURCE_DATE_EPOCH), so
# that packaging the same commit twice gives the same files.
string(TIMESTAMP TALVORIA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${PACKAGE_OUT}/changelog @ONLY)
configure_file(packaging/talvoria.1.in ${PACKAGE_OUT}/talvoria.1 @ONLY)
foreach(text IN ITEMS changelog talvoria.1)
  # -n leaves out the file's name and time, as Debian's packages do.
  add_custom_command(OUTPUT ${PACKAGE_OUT}/${text}.gz
    COMMAND gzip -9nc ${PACKAGE_OUT}/${text} > ${PACKAGE_OUT}/${text}.gz
    DEPENDS ${PACKAGE_OUT}/${text}
    VERBATIM)
  list(APPEND package_files ${PACKAGE_OUT}/${text}.gz)
endforeach()

find_program(NODE_PROGRAM node)
add_custom_command(OUTPUT ${PACKAGE_OUT}/copyright
  COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/packaging/copyright.mjs ${CMAKE_SOURCE_DIR}/ui
    ${CMAKE_SOURCE_DIR}/packaging/notice.txt ${PACKAGE_OUT}/copyright
    whisper.cpp MIT ${WHISPER_DIR}/LICENSE
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/copyright.mjs ${CMAKE_SOURCE_DIR}/packaging/notice.txt
    ${CMAKE_SOURCE_DIR}/ui/package-lock.json ${WHISPER_DIR}/LICENSE
  VERBATIM)
list(APPEND package_files ${PACKAGE_OUT}/copyright)

file(CREATE_LINK ../lib/talvoria/talvoria ${PACKAGE_OUT}/talvoria SYMBOLIC)

add_custom_target(talvoria_package_files DEPENDS ${package_files})

# ---- what the package installs ------------------------------------------------------------------
# CPack installs without building first (scripts/package builds the program and these files):
# otherwise it would build every target of the folder, the benchmarks among them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Folders get a system installation's modes whatever the umask of the one who packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

install(TARGETS talvoria talvoria_pdf_reader talvoria_sheet_reader talvoria_query_runner
  RUNTIME DESTINATION lib/talvoria)
# A link is installed as a link.
install(FILES ${PACKAGE_OUT}/talvoria DESTINATION bin)
file(GLOB resource_files ${CMAKE_SOURCE_DIR}/resources/*)
list(FILTER resource_files EXCLUDE REGEX "/(README\\.md|talvoria\\.desktop)$")
foreach(resource IN LISTS resource_files)
  if(IS_DIRECTORY ${resource})
    install(DIRECTORY ${resource} DESTINATION share/talvoria)
  else()
    install(FILES ${resource} DESTINATION share/talvoria)
  endif()
endforeach()
install(FILES resources/talvoria.desktop DESTINATION share/applications)
foreach(size IN LISTS TALVORIA_ICON_SIZES)
  install(FILES ${PACKAGE_OUT}/icons/${size}x${size}/talvoria.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PACKAGE_OUT}/talvoria.1.gz DESTINATION share/man/man1)
install(FILES ${PACKAGE_OUT}/copyright ${PACKAGE_OUT}/changelog.gz DESTINATION share/doc/talvoria)

# ---- the package's fields -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvoria)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALVORIA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TALVORIA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop AI assistant
Talvoria is a desktop assistant in one window: chats with local models
that it runs on this computer and with cloud models through your own API
keys, connectors to outside services and MCP servers, web search and
browsing tools, documents and attachments, and a knowledge base of your
own tables. Dictation needs a processor with AVX2 (most x86-64
processors made since 2013); without it the rest of the app runs.")
# The libraries come from dpkg-shlibdeps. Besides them: the desktop's file trigger that registers
# the desktop entry for talvoria:// links (desktop-file-utils), and a Secret Service for the
# keychain, which libsecret reaches over D-Bus. The program unpacks engine archives with tar,
# which every Debian system has, and the image engine's zip archive with bsdtar
# (libarchive-tools). pkexec asks for the password when an update is installed, and
# xdg-utils lets a user choose the program for links; both are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "desktop-file-utils, libarchive-tools, gnome-keyring | keepassxc | libkf5wallet-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
