# Run by CPack while it stages the Debian package: adds the copyright notice
# and the changelog that every Debian package carries in /usr/share/doc/pagecrypt,
# and the description of the file format (format.md.gz).
# file(INSTALL) puts the staging directory (DESTDIR) in front of the path.
# A plain install never runs this, so it yields the programs and their manual
# pages alone.
set(docdir "${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(INSTALL ${CPACK_PAGECRYPT_DEBDOCS} DESTINATION "${docdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
