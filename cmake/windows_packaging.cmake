# What ships to Windows users: keldrin.exe and the Start-menu launcher keldrin-open.exe with their
# icon, manifest and version resource, stripped (the debug information kept beside them in
# NAME.exe.debug for crash analysis) and signed when a certificate is given
# (packaging/windows/sign.sh); and the installer keldrin-setup-VERSION.exe, made with NSIS.
enable_language(RC)

set(KELDRIN_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/windows)
set(KELDRIN_GENERATED ${CMAKE_BINARY_DIR}/generated)
find_program(KELDRIN_MAKENSIS makensis REQUIRED)
find_program(KELDRIN_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KELDRIN_ICOTOOL icotool REQUIRED)

set(KELDRIN_ICON ${KELDRIN_GENERATED}/keldrin.ico)
add_custom_command(
  OUTPUT ${KELDRIN_ICON}
  COMMAND ${KELDRIN_PACKAGING}/make-icon.sh ${KELDRIN_PACKAGING}/keldrin.svg ${KELDRIN_ICON}
  DEPENDS ${KELDRIN_PACKAGING}/keldrin.svg ${KELDRIN_PACKAGING}/make-icon.sh
  COMMENT "Drawing the icon"
  VERBATIM)
add_custom_target(keldrin_icon DEPENDS ${KELDRIN_ICON})

set(KELDRIN_MANIFEST ${KELDRIN_GENERATED}/keldrin.manifest)
configure_file(${KELDRIN_PACKAGING}/keldrin.manifest ${KELDRIN_MANIFEST} @ONLY)

# Gives an executable that ships its resources and its file name, and strips and signs it after
# every link.
function(keldrin_ship target name description)
  set(KELDRIN_RC_NAME ${name})
  set(KELDRIN_RC_DESCRIPTION ${description})
  set(rc ${KELDRIN_GENERATED}/${name}.rc)
  configure_file(${KELDRIN_PACKAGING}/resources.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${KELDRIN_ICON};${KELDRIN_MANIFEST}")
  add_dependencies(${target} keldrin_icon)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  # mingw's static runtime brings debug sections even without -g.
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
    COMMAND ${CMAKE_STRIP} --strip-all ${exe}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${exe}.debug ${exe}
    COMMAND ${KELDRIN_PACKAGING}/sign.sh ${exe}
    VERBATIM)
endfunction()

keldrin_ship(keldrin keldrin "Keldrin service and command line")

# The Start-menu entry's program: a GUI program, so that no console window flashes up.
add_executable(keldrin_open WIN32 src/cli/main_open_win.cc)
target_link_options(keldrin_open PRIVATE -municode)
target_link_libraries(keldrin_open PRIVATE keldrin_cli)
keldrin_ship(keldrin_open keldrin-open "Opens Keldrin's settings")

set(KELDRIN_SETUP ${CMAKE_BINARY_DIR}/keldrin-setup-${PROJECT_VERSION}.exe)
add_custom_command(
  OUTPUT ${KELDRIN_SETUP}
  COMMAND ${KELDRIN_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION}
          -DKELDRIN_EXE=$<TARGET_FILE:keldrin> -DKELDRIN_OPEN=$<TARGET_FILE:keldrin_open>
          -DICON=${KELDRIN_ICON} -DSIGN=${KELDRIN_PACKAGING}/sign.sh -DOUTFILE=${KELDRIN_SETUP}
          ${KELDRIN_PACKAGING}/keldrin.nsi
  DEPENDS keldrin keldrin_open ${KELDRIN_ICON} ${KELDRIN_PACKAGING}/keldrin.nsi
          ${KELDRIN_PACKAGING}/sign.sh
  COMMENT "Building the installer"
  VERBATIM)
add_custom_target(keldrin_setup ALL DEPENDS ${KELDRIN_SETUP})

if(CMAKE_CROSSCOMPILING)
  find_program(KELDRIN_NODE_FOR_WINE node)
  if(NOT KELDRIN_NODE_FOR_WINE)
    set(KELDRIN_NODE_FOR_WINE node)  # the tests then fail, naming what is missing
  endif()
  # The shipped files themselves: resources, stripping, the signing hook.
  add_test(NAME packaging
    COMMAND ${KELDRIN_NODE_FOR_WINE} --test ${CMAKE_SOURCE_DIR}/tests/packaging/
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/packaging)
  set_tests_properties(packaging PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "KELDRIN_EXE=$<TARGET_FILE:keldrin>;KELDRIN_OPEN_EXE=$<TARGET_FILE:keldrin_open>;KELDRIN_SETUP=${KELDRIN_SETUP};KELDRIN_OBJDUMP=${CMAKE_OBJDUMP};KELDRIN_SIGN=${KELDRIN_PACKAGING}/sign.sh;KELDRIN_VERSION=${PROJECT_VERSION}")
  # The installer and uninstaller end to end, in a prefix of their own.
  add_test(NAME wine-installer
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/own-network.sh
            ${KELDRIN_NODE_FOR_WINE} --test --test-concurrency=1 --test-timeout=600000
            ${CMAKE_SOURCE_DIR}/tests/wine/installer.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/wine)
  set_tests_properties(wine-installer PROPERTIES
    TIMEOUT 900 RESOURCE_LOCK port47123
    ENVIRONMENT "KELDRIN_SETUP=${KELDRIN_SETUP};KELDRIN_EXE=$<TARGET_FILE:keldrin>;KELDRIN_WINE_RUN=${CMAKE_SOURCE_DIR}/cmake/wine-run.sh;KELDRIN_PREFIX=${CMAKE_BINARY_DIR}/setup-prefix")
endif()
