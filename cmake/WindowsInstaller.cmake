# The `installer` target: "Orvanta Launcher Setup.exe" in the build folder,
# made by Debian's makensis from src/win32/installer.nsi. Part of the default
# build when makensis is there. scripts/sign-windows remakes it with the
# uninstaller signed (through SIGN_HOOK, which signs only when asked).
find_program(ORVANTA_MAKENSIS makensis)
if(NOT ORVANTA_MAKENSIS OR NOT TARGET orvanta-launcher OR NOT TARGET orvanta-starter)
  return()
endif()
set(setup "${CMAKE_BINARY_DIR}/Orvanta Launcher Setup.exe")
add_custom_command(OUTPUT ${setup}
  COMMAND ${ORVANTA_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPUBLISHER=${ORVANTA_PUBLISHER}
          "-DLAUNCHER_EXE=$<TARGET_FILE:orvanta-launcher>" "-DSTARTER_EXE=$<TARGET_FILE:orvanta-starter>"
          -DICON=${CMAKE_BINARY_DIR}/resources/icon.ico
          -DWIZARD_BITMAP=${PROJECT_SOURCE_DIR}/assets/installer_wizard.bmp
          "-DOUTFILE=${setup}" -DSIGN_HOOK=${PROJECT_SOURCE_DIR}/scripts/sign-windows
          ${PROJECT_SOURCE_DIR}/src/win32/installer.nsi
  # The program's target brings the icon along.
  DEPENDS orvanta-launcher orvanta-starter ${PROJECT_SOURCE_DIR}/src/win32/installer.nsi ${PROJECT_SOURCE_DIR}/scripts/sign-windows
          ${PROJECT_SOURCE_DIR}/assets/installer_wizard.bmp
  COMMENT "Making the installer" VERBATIM)
add_custom_target(installer ALL DEPENDS ${setup})
