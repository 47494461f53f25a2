# Lays the resources out beside the executable:
#   resources/dashboard/modern/*  -> bin/dashboard/modern/
#   everything else in resources/ -> Resources/
# The footer logo is also served by the dashboard, so it is copied there too.
file(MAKE_DIRECTORY ${RES} ${BIN}/dashboard/modern)
file(GLOB entries RELATIVE ${SRC} ${SRC}/*)
foreach(e ${entries})
  if(NOT e STREQUAL "dashboard")
    file(COPY ${SRC}/${e} DESTINATION ${RES})
  endif()
endforeach()
file(COPY ${SRC}/dashboard/modern/ DESTINATION ${BIN}/dashboard/modern)
if(EXISTS ${SRC}/kestrova_print_logo.png)
  file(COPY ${SRC}/kestrova_print_logo.png DESTINATION ${BIN}/dashboard/modern)
endif()
