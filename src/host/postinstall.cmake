# Runs at the end of `cmake --install`: registers the installed desktop entry as the handler of
# "clash://" import links and refreshes the desktop-entry and icon caches.
#
# Only for a real install: a DESTDIR staging tree (packaging) leaves that to the package's own
# triggers, and a prefix whose share/ the desktop does not read (a trial tree under /tmp, say) would
# point the user's link handler at an entry the desktop cannot find. Each tool runs only where it
# is installed; a failing one is reported and does not fail the install.

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Post-install: DESTDIR is set; not registering the clash:// link handler")
  return()
endif()

set(_data_dir "${CMAKE_INSTALL_PREFIX}/share")
get_filename_component(_data_dir "${_data_dir}" REALPATH)

# The directories the desktop reads entries from (XDG base directories and their defaults).
set(_xdg_dirs "$ENV{XDG_DATA_DIRS}")
if(_xdg_dirs STREQUAL "")
  set(_xdg_dirs "/usr/local/share:/usr/share")
endif()
set(_xdg_home "$ENV{XDG_DATA_HOME}")
if(_xdg_home STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "")
  set(_xdg_home "$ENV{HOME}/.local/share")
endif()
string(REPLACE ":" ";" _xdg_dirs "${_xdg_dirs}")
list(APPEND _xdg_dirs "${_xdg_home}")

set(_read_by_desktop FALSE)
foreach(_dir IN LISTS _xdg_dirs)
  if(_dir STREQUAL "")
    continue()
  endif()
  get_filename_component(_dir "${_dir}" REALPATH)
  if(_dir STREQUAL _data_dir)
    set(_read_by_desktop TRUE)
  endif()
endforeach()
if(NOT _read_by_desktop)
  message(STATUS "Post-install: ${_data_dir} is not among the desktop's data directories; "
                 "not registering the clash:// link handler")
  return()
endif()

function(_norvane_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  list(JOIN ARGN " " _command)
  if(_rc EQUAL 0)
    message(STATUS "Post-install: ran ${_command}")
  else()
    message(WARNING "Post-install: ${_command} failed (${_rc}): ${_err}")
  endif()
endfunction()

find_program(_update_desktop_database update-desktop-database)
if(_update_desktop_database)
  _norvane_run(${_update_desktop_database} -q "${_data_dir}/applications")
endif()
find_program(_gtk_update_icon_cache gtk-update-icon-cache)
if(_gtk_update_icon_cache AND EXISTS "${_data_dir}/icons/hicolor/index.theme")
  _norvane_run(${_gtk_update_icon_cache} -q -t -f "${_data_dir}/icons/hicolor")
endif()
find_program(_xdg_mime xdg-mime)
if(_xdg_mime)
  _norvane_run(${_xdg_mime} default norvane.desktop x-scheme-handler/clash)
endif()
