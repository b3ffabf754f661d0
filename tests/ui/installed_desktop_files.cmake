# Installs the build into a fresh folder and checks what a desktop finds there: the entry
# that opens HTML pages with tarvik, the AppStream metainfo, the icon and the help page, and
# that both files pass their validators.
cmake_minimum_required(VERSION 3.25)
foreach(variable BUILD_DIR PREFIX DESKTOP_FILE_VALIDATE APPSTREAMCLI)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "${variable} is not given (or its program is not installed)")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(desktop "${PREFIX}/share/applications/tarvik.desktop")
set(metainfo "${PREFIX}/share/metainfo/org.example.tarvik.metainfo.xml")
foreach(installed "${desktop}" "${metainfo}" "${PREFIX}/bin/tarvik"
        "${PREFIX}/share/icons/hicolor/scalable/apps/tarvik.svg"
        "${PREFIX}/share/tarvik/quillet.html")
  if(NOT EXISTS "${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

file(STRINGS "${desktop}" entry)
foreach(line "Exec=tarvik %f" "MimeType=text/html;")
  if(NOT line IN_LIST entry)
    message(FATAL_ERROR "${desktop} lacks the line ${line}")
  endif()
endforeach()

execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "desktop-file-validate rejects ${desktop}")
endif()
execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${metainfo}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate --no-net rejects ${metainfo}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
