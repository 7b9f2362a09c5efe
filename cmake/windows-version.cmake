# A version resource for the Windows executables, so that their properties
# show the project's version, product name and what each one is.
enable_language(RC)

function(hollenby_version_resource target description)
  set(HOLLENBY_RC_DESCRIPTION "${description}")
  set(HOLLENBY_RC_NAME "${target}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
