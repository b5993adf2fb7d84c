# The capture component's manifest: beside corvalune-sidecar the build writes corvalune-sidecar.manifest
# with the component's identifier, the team it was built for and its SHA-256. The application refuses to
# start a component that does not match it (src/sidecar/signature.cpp). Both files are made writable by
# their owner only, since the check also refuses files that others could have changed.

set(CORVALUNE_TEAM_ID "CORVALUNE0" CACHE STRING "Team identifier the capture component is built for")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/sidecar/signature.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "CORVALUNE_TEAM_ID=\"${CORVALUNE_TEAM_ID}\"")

if(TARGET corvalune_sidecar)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/corvalune-sidecar.manifest
    COMMAND ${CMAKE_COMMAND} -DCOMPONENT=$<TARGET_FILE:corvalune_sidecar>
            -DIDENTIFIER=audio.pelmar.corvalune.sidecar -DTEAM=${CORVALUNE_TEAM_ID}
            -P ${CMAKE_CURRENT_LIST_DIR}/write_component_manifest.cmake
    DEPENDS corvalune_sidecar $<TARGET_FILE:corvalune_sidecar> ${CMAKE_CURRENT_LIST_DIR}/write_component_manifest.cmake
    COMMENT "Writing the capture component manifest"
    VERBATIM)
  # Built with everything, and before corvalune, which looks for the component beside itself.
  add_custom_target(corvalune_sidecar_manifest ALL DEPENDS ${CMAKE_BINARY_DIR}/corvalune-sidecar.manifest)
  add_dependencies(corvalune corvalune_sidecar_manifest)
endif()

# The camera watermark's library and camera program get manifests of the same form: the application
# checks the library before loading it (src/watermark/library.cpp), the library checks the camera before
# installing it.
foreach(watermark_component "corvalune_watermark|libcorvalune_watermark.so|audio.pelmar.corvalune.watermark"
                            "corvalune_camera|CorvaluneCamera|audio.pelmar.corvalune.camera")
  string(REPLACE "|" ";" parts "${watermark_component}")
  list(GET parts 0 component_target)
  list(GET parts 1 component_file)
  list(GET parts 2 component_identifier)
  if(TARGET ${component_target})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/${component_file}.manifest
      COMMAND ${CMAKE_COMMAND} -DCOMPONENT=$<TARGET_FILE:${component_target}>
              -DIDENTIFIER=${component_identifier} -DTEAM=${CORVALUNE_TEAM_ID} -DVERSION=${PROJECT_VERSION}
              -P ${CMAKE_CURRENT_LIST_DIR}/write_component_manifest.cmake
      DEPENDS ${component_target} $<TARGET_FILE:${component_target}>
              ${CMAKE_CURRENT_LIST_DIR}/write_component_manifest.cmake
      COMMENT "Writing the manifest of ${component_file}"
      VERBATIM)
    add_custom_target(${component_target}_manifest ALL DEPENDS ${CMAKE_BINARY_DIR}/${component_file}.manifest)
    add_dependencies(corvalune ${component_target}_manifest)
  endif()
endforeach()
