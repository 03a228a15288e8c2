# Installation of the terminal, laid out as the FHS and a Debian package have it:
#   <libdir>/quorvel/        the program, its chart library and the cloud CA
#                            certificate it trusts
#   <datadir>/quorvel/       Resources/, the pictures the program loads
#   <sysconfdir>/quorvel/    the default TradeConfig.xml
#   <bindir>/quorvel         a launcher that runs the program in a working folder
#                            of the user's, since the program reads its files from
#                            the working directory
#   the menu entry, its icon and the manual page under <datadir>
# The quote API library installs itself (kivquoteapi/). The stand-in servers,
# tests and benchmarks are not installed.
include(GNUInstallDirs)

set(QUORVEL_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/quorvel)
set(QUORVEL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/quorvel)
# Relative (etc) under another prefix, /etc for the prefix /usr.
set(QUORVEL_CONFIG_DIR ${CMAKE_INSTALL_SYSCONFDIR}/quorvel)

install(TARGETS Quorvel RUNTIME DESTINATION ${QUORVEL_PROGRAM_DIR})
install(TARGETS chartell LIBRARY DESTINATION ${QUORVEL_PROGRAM_DIR})
quorvel_install_strip_debug(DESTINATION ${QUORVEL_PROGRAM_DIR} FILES Quorvel libchartell.so)
install(DIRECTORY ${QUORVEL_RESOURCES_DIR}/ DESTINATION ${QUORVEL_DATA_DIR}/Resources)
install(FILES ${PROJECT_SOURCE_DIR}/resources/TradeConfig.xml DESTINATION ${QUORVEL_CONFIG_DIR})

# The CA the installed program trusts for the cloud service, under the name the
# program looks for beside itself. A build for the local stand-in installs the
# stand-in's CA of this build folder, unless told which one: a package for the
# servers of scripts/run.sh names the CA of that build folder. Its key is never
# installed.
set(QUORVEL_INSTALL_CLOUD_CA "" CACHE FILEPATH
  "CA certificate installed as QUORVEL_CLOUD_CA_FILE beside the program; empty: this build's stand-in CA")
if(QUORVEL_CLOUD_CA_FILE AND NOT IS_ABSOLUTE "${QUORVEL_CLOUD_CA_FILE}")
  if(QUORVEL_INSTALL_CLOUD_CA)
    if(NOT EXISTS "${QUORVEL_INSTALL_CLOUD_CA}")
      message(FATAL_ERROR "QUORVEL_INSTALL_CLOUD_CA: no CA certificate at ${QUORVEL_INSTALL_CLOUD_CA}")
    endif()
    install(FILES ${QUORVEL_INSTALL_CLOUD_CA} DESTINATION ${QUORVEL_PROGRAM_DIR} RENAME ${QUORVEL_CLOUD_CA_FILE})
  else()
    install(FILES ${CMAKE_BINARY_DIR}/bin/${QUORVEL_CLOUD_CA_FILE} DESTINATION ${QUORVEL_PROGRAM_DIR})
  endif()
endif()

# The launcher finds the program, its pictures and the default configuration
# relative to itself, so the installed tree can move.
foreach(_to PROGRAM DATA CONFIG)
  if(IS_ABSOLUTE "${QUORVEL_${_to}_DIR}")
    set(_dir ${QUORVEL_${_to}_DIR})
  else()
    set(_dir ${CMAKE_INSTALL_PREFIX}/${QUORVEL_${_to}_DIR})
  endif()
  file(RELATIVE_PATH QUORVEL_LAUNCHER_TO_${_to} ${CMAKE_INSTALL_FULL_BINDIR} ${_dir})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/scripts/quorvel.in ${CMAKE_BINARY_DIR}/launcher/quorvel @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/launcher/quorvel DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/resources/quorvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 16 32 48 64 128)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${_size}/quorvel.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/quorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
