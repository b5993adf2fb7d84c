# cmake -DCOMPONENT=<file> -DIDENTIFIER=<id> -DTEAM=<team> [-DVERSION=<version>] -P write_component_manifest.cmake
# Writes <file>.manifest and leaves both files writable by their owner only.
file(CHMOD ${COMPONENT} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(SHA256 ${COMPONENT} digest)
set(version_line "")
if(VERSION)
  set(version_line "Version=${VERSION}\n")
endif()
file(WRITE ${COMPONENT}.manifest "Identifier=${IDENTIFIER}\nTeamIdentifier=${TEAM}\nSHA256=${digest}\n${version_line}")
file(CHMOD ${COMPONENT}.manifest PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
